// Client envelopes with random payloads into the network and server WebSocket adapters over
// cores that accept everything: nothing escapes, and every request gets its frames, each an
// envelope with the request's id.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "NetworkWsOV.h"
#include "ServerWsOV.h"
#include "WsSubscriptionStore.h"

namespace {

namespace model = org::openapitools::server::model;

// Records the frames in the order they were sent, and reports itself open at all times so that an
// adapter has no cause to hold one back.
class AdapterSession : public mx::ws::WsSession {
 public:
  const std::string& id() const override { return id_; }
  void send(const std::string& text) override { sent.push_back(text); }
  bool isOpen() const override { return true; }
  std::vector<std::string> sent;

 private:
  std::string id_ = "ws-f";
};

// The core ignores its arguments and answers with default-built values, so what differs between
// inputs is how the adapter copes with the payload. The live data is a fresh object, not a null
// pointer.
class NetworkCore : public mx::ws::INetworkWsOperations {
 public:
  LiveDataPtr getLiveData() override { return std::make_shared<model::LiveDataResponse>(); }
  MessageStatusResponse networkRediscoverPost(
      const mx::ws::NetworkApiWsBase::FasterDiscoveryRequest&) override {
    return {};
  }
  MessageStatusResponse networkStopDiscoveryPost() override { return {}; }
  MessageStatusResponse networkResetPost() override { return {}; }
  MessageStatusResponse applyDeviceReorder(const mx::ws::NetworkApiWsBase::EditDeviceOrder&,
                                           const std::string&) override {
    return {};
  }
};

// As with the network core, no argument is read and nothing is kept between calls.
class ServerCore : public mx::ws::IServerWsOperations {
 public:
  nlohmann::json serverConfigGet() override { return nlohmann::json::object(); }
  model::SessionUserUpdate sessionUserGet() override { return {}; }
  model::MessageStatusResponse sessionUserPost(const model::SessionUserUpdate&) override {
    return {};
  }
  model::ServerAuthState serverAuthStateGet() override { return {}; }
  model::OfflineAccountRegistrationResponse serverAuthOfflineAccountPost(
      const model::OfflineAccountRegistration&) override {
    return {};
  }
  model::OfflineSessionResponse serverAuthOfflineLoginPost(
      const model::OfflineLoginRequest&) override {
    return {};
  }
  model::OfflineSessionResponse serverAuthOfflineResumePost(
      const model::OfflineResumeRequest&) override {
    return {};
  }
  model::MessageStatusResponse serverSettingsPost(
      const std::map<std::string, nlohmann::json>&) override {
    return {};
  }
  model::FirmwareUpdateBatchResult serverTolvexFirmwareUpdateBatchPost(
      const model::FirmwareUpdateBatchStartRequest&) override {
    return {};
  }
  model::MessageStatusResponse serverInterfacesIndexEnabledPut(
      int, const model::NetworkInterfaceSetEnabledRequest&) override {
    return {};
  }
  mx::ws::FirmwareUpdateBatchSession getFirmwareUpdateBatchSession() override { return {}; }
  bool abortFirmwareUpdateSession(const std::string&) override { return false; }
  std::string sessionLogsGet() override { return "/tmp/logs/marlix-server-fuzz.log"; }
};

// The first input byte picks an entry modulo the count of 21, so byte 22 gives index 1,
// "network/rediscover". Adding or moving entries changes which op a saved input reaches. The
// "network/" prefix also decides which adapter gets the envelope.
const std::vector<std::string> kOps = {
    "network/live",
    "network/rediscover",
    "network/stop-discovery",
    "network/reset",
    "network/reorder",
    "network/dmx-overview",
    "server/config",
    "server/session/user/get",
    "server/session/user/post",
    "server/auth/state",
    "server/auth/offline-account",
    "server/auth/offline-login",
    "server/auth/offline-resume",
    "server/settings",
    "server/dashboard/workspace/get",
    "server/dashboard/workspace/put",
    "server/tolvex/firmware-update-batch",
    "server/firmware-update-session/abort",
    "server/interfaces/set-enabled",
    "server/status",
    "server/session/logs",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // data[0] must exist, and size - 1 below would wrap round for an empty input. A single byte
  // gives an empty payload.
  if (size < 1) return 0;
  const std::string& op = kOps[data[0] % kOps.size()];
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  // The adapters are built once and live on across inputs, so any state they keep carries over to
  // later ones; the store and the session are new each time.
  static NetworkWsOV network(std::make_shared<NetworkCore>());
  static ServerWsOV server(
      std::make_shared<ServerCore>(), [] { return nlohmann::json::object(); },
      [](const nlohmann::json& body) { return body; });
  mx::ws::WsSubscriptionStore store;
  auto session = std::make_shared<AdapterSession>();
  const mx::ws::WsEnvelope envelope{"f", "request", op, payload};
  if (op.rfind("network/", 0) == 0)
    network.handleEnvelope(session, envelope, store);
  else
    server.handleEnvelope(session, envelope, store);
  // One or two frames are accepted, and the last one must carry the request's id and op. The check
  // comes first because back() needs a non-empty vector.
  MX_FUZZ_CHECK(!session->sent.empty() && session->sent.size() <= 2);
  const auto reply = nlohmann::json::parse(session->sent.back(), nullptr, false);
  // is_object() is tested first because value() throws on anything else, including the discarded
  // value that a failed parse yields. A missing member reads as an empty text and so fails the
  // comparison.
  MX_FUZZ_CHECK(reply.is_object() && reply.value("id", "") == "f" && reply.value("op", "") == op);
  return 0;
}
