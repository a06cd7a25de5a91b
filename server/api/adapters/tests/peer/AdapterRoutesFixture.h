/*
 * Gives route tests a server that accepts registration proofs they sign themselves and keeps rig
 * groups in process memory. SetUp() creates the signer, runs the base fixture's setup and then
 * registers the signer's public key, without which the proofs from bobProof() would not verify.
 * addServerTable() puts the server and network routes on the router. The network core asks for the
 * open rig through a callback that shares rigMutex with setOpenRig(), so a test can change the rig
 * while the server is running. python() sends a request and returns status and body, and
 * expectBody() holds that body against an expected JSON value.
 */
#pragma once

// HttpServer on loopback with the server and network adapters' route tables before the
// session aliases: the server core over a store with offline accounts and proofs signed by
// openssl, the network core over fakes with groups kept in memory. Asked by curl or by
// python3's http.client.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "ApiRoutesFixture.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkHttpOV.h"
#include "OfflineProofs.h"
#include "ServerHttpOV.h"
#include "StringFunctions.h"

namespace mx::http::peer {

using nlohmann::json;

// Groups of each rig in memory, as the store keeps them.
class MemoryGroupRepository : public IGroupRepository {
 public:
  // An empty rig id stores nothing and returns null. An empty color counts as none, so the group
  // then has no "color" member.
  nlohmann::json createGroup(const std::string& rigId, const std::string& name,
                             const std::optional<std::string>& color) override {
    std::lock_guard lock(mutex_);
    if (rigId.empty()) return nullptr;
    nlohmann::json group = {{"id", StringFunctions::generateUuidString()},
                            {"name", name},
                            {"deviceIds", nlohmann::json::array()}};
    if (color && !color->empty()) group["color"] = *color;
    // The first group of a rig finds a null value here, which push_back() turns into an array.
    groups_[rigId].push_back(group);
    return group;
  }
  // Uses find() because operator[] would add an entry on a mere read. A rig without an entry gives
  // an empty array.
  nlohmann::json loadGroups(const std::string& rigId) override {
    std::lock_guard lock(mutex_);
    auto found = groups_.find(rigId);
    return found == groups_.end() ? nlohmann::json::array() : found->second;
  }
  bool updateGroup(const std::string& rigId, const std::string& groupId,
                   const nlohmann::json& patch) override {
    std::lock_guard lock(mutex_);
    for (nlohmann::json& group : groups_[rigId])
      if (group["id"] == groupId) {
        // Merges by top-level member: a patch with only "name" keeps "deviceIds", while a patch
        // with "deviceIds" replaces the whole list.
        group.update(patch);
        return true;
      }
    return false;
  }
  bool deleteGroup(const std::string& rigId, const std::string& groupId) override {
    std::lock_guard lock(mutex_);
    nlohmann::json& list = groups_[rigId];
    for (auto it = list.begin(); it != list.end(); ++it)
      if ((*it)["id"] == groupId) {
        // erase() invalidates the iterator, so the loop must not go on after it.
        list.erase(it);
        return true;
      }
    return false;
  }

 private:
  std::mutex mutex_;
  // Rig id to a JSON array of its groups in order of creation, guarded by mutex_.
  std::map<std::string, nlohmann::json> groups_;
};

// Prints the body, a newline and the status, the layout python() takes apart. The body comes from
// a file named in a fourth argument; without one, neither body nor Content-Type is sent. Bytes
// that are not UTF-8 are replaced, so decoding cannot fail.
const char* const kPythonClient = R"(import http.client, sys
port, method, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
body = open(sys.argv[4], 'rb').read() if len(sys.argv) > 4 else None
c = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
c.request(method, path, body=body, headers={'Content-Type': 'application/json'} if body is not None else {})
r = c.getresponse()
sys.stdout.write(r.read().decode('utf-8', 'replace') + '\n' + str(r.status))
)";

class AdapterRoutesFixture : public ApiRoutesFixture {
 public:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("openssl");
    MX_SKIP_WITHOUT_PROGRAM("python3");
    signer = std::make_unique<mx::test::OpensslSigner>();
    ApiRoutesFixture::SetUp();
    // Comes after the base SetUp() because server is a member of the base.
    server->setRegistrationProofKeys({{server_api_test::kTestProofKid, signer->publicKey(), true}});
  }
  void addServerTable(core::Router& router) override {
    ServerApi::initPathRouting(router, std::make_shared<ServerHttpOV>(*server));
    // Reads openRig at each call, so a change made by setOpenRig() shows in the next request.
    network.sessionInfo = [this] {
      std::lock_guard lock(rigMutex);
      return mx::core::LiveSessionInfo{"adapter-test", openRig};
    };
    NetworkApi::initPathRouting(router, std::make_shared<NetworkHttpOV>(network));
  }
  void setOpenRig(const std::string& rig) {
    std::lock_guard lock(rigMutex);
    openRig = rig;
  }

  // A fresh proof for Bob each time, so a second client is not refused as a replay.
  std::string bobProof() {
    return server_api_test::signedProof(
        *signer, {"b1", "Bob@Example.com", "password", "jti-" + std::to_string(++proofs)},
        std::time(nullptr));
  }

  // An empty body means a request without one. Each call overwrites the same body file, so calls
  // on one fixture must not overlap.
  CurlAnswer python(const std::string& method, const std::string& path, const std::string& body) {
    const std::filesystem::path bodyFile = root.path() / "python-body";
    std::vector<std::string> argv = {"python3", "-c", kPythonClient, std::to_string(port),
                                     method,    path};
    if (!body.empty()) {
      std::ofstream(bodyFile, std::ios::binary | std::ios::trunc) << body;
      argv.push_back(bodyFile.string());
    }
    const std::string out = mx::test::runProcess(argv).output;
    CurlAnswer answer;
    const size_t split = out.rfind('\n');
    answer.body = out.substr(0, split);
    // If the client died without printing a status, stoul() throws and the test fails here.
    answer.status = unsigned(std::stoul(out.substr(split + 1)));
    return answer;
  }

  std::unique_ptr<mx::test::OpensslSigner> signer;
  // Raised before use, so the ids run "jti-1", "jti-2" and so on within one test.
  int proofs = 0;
  std::string ticket;                // Bob's latest ticket
  std::set<std::string> allTickets;  // every ticket handed out

  mx::test::FakeNetworkController networkController;
  mx::test::FakeDiscoveryManagers networkManagers;
  mx::test::FakeSettingsRepository networkSettings;
  MemoryGroupRepository groups;
  // Must stay below the four fakes: members are built in order of declaration, and this one takes
  // them in its constructor.
  mx::core::NetworkApiOV network{networkController, networkManagers, networkSettings, groups};
  std::mutex rigMutex;
  std::string openRig;
};

// `expect`: an object's members must all be in the body, a text must begin it, null: empty.
inline void expectBody(const std::string& body, const json& expect) {
  if (expect.is_null()) {
    EXPECT_EQ(body, "");
  } else if (expect.is_string()) {
    EXPECT_EQ(body.substr(0, expect.get<std::string>().size()), expect.get<std::string>()) << body;
  } else {
    const json parsed = json::parse(body, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << body;
    // Additional members in the body are ignored: {"a":1} accepts {"a":1,"b":2}. A missing member
    // reads as null, so an expected null also accepts its absence.
    for (const auto& [key, value] : expect.items())
      EXPECT_EQ(parsed.value(key, json()), value) << key << " in " << body;
  }
}

}  // namespace mx::http::peer
