// marlix-server as a real process in a network namespace of its own: olad in a second
// namespace as an Art-Net node with six dummy RDM responders, or the responder host as a
// Sig-Net node, curl and python3-websockets as the clients inside the server's namespace.
// Discovery, shut-down by signal and by the parent's end, a taken port, the run's own Art-Net
// capture against tshark's view of the wire, the replay of that capture, and a Sig-Net rename.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../ServerProcess.h"
#include "NetworkNamespace.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "ResponderHostPeer.h"
#include "SourceTree.h"
#include "WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Debian's python3, the one python3-websockets installs into (another python3 may come first
// on PATH).
const std::string kPython = "/usr/bin/python3";
const std::string kScript =
    mx::test::sourceTreePath("app/server/tests/peer/server_ws_client.py").string();
const std::string kOurAddress = "10.73.0.1";
const std::string kNodeAddress = "10.73.0.2";
constexpr uint16_t kPort = 3181;
constexpr const char* kLuaDissector = "/work/shared/peers/sig-net.lua";

std::vector<std::string> responderUids() {
  std::vector<std::string> uids;
  for (int i = 0; i < 6; ++i) uids.push_back("7a70:ffffff0" + std::to_string(i));
  return uids;
}

struct CurlAnswer {
  int status = 0;
  std::string body;
};

class ServerProgramPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    MX_SKIP_WITHOUT_PROGRAM("curl");
    if (!mx::test::runProcess({kPython, "-c", "import websockets"}).ok())
      GTEST_SKIP() << "python3-websockets is not installed for " << kPython;
    bed_ = std::make_unique<mx::test::NetnsTestbed>();
    server_ = &bed_->addNamespace("srv");
  }

  // The server in its namespace, with its own writable root under `folder`.
  std::unique_ptr<mx::test::ServerProcess> start(const mx::test::TempFolder& folder,
                                                 const std::string& sessionId,
                                                 std::vector<std::string> extra = {}) {
    const fs::path config = folder.write("marlix.json", config_);
    std::vector<std::string> argv = {mx::test::buildTreePath(MARLIX_SERVER_PROGRAM).string(),
                                     "--config",
                                     config.string(),
                                     "--listen-port",
                                     std::to_string(kPort),
                                     "--sessionId",
                                     sessionId};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<mx::test::ServerProcess>(
        folder.path(), argv, std::vector<std::string>{"ip", "netns", "exec", server_->name()});
  }

  CurlAnswer curl(const std::string& method, const std::string& path,
                  const std::string& body = "") const {
    std::vector<std::string> argv = {"curl", "-s",   "--max-time", "5",
                                     "-X",   method, "-w",         "\n%{http_code}"};
    if (!body.empty())
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back("http://127.0.0.1:" + std::to_string(kPort) + path);
    const mx::test::ProcessResult result = server_->exec(argv);
    CurlAnswer answer;
    const size_t cut = result.output.rfind('\n');
    if (cut == std::string::npos) return answer;
    answer.body = result.output.substr(0, cut);
    answer.status = std::atoi(result.output.c_str() + cut + 1);
    return answer;
  }

  // True once the listener answers; false when the process ended first or time ran out.
  bool waitServing(mx::test::ServerProcess& process, std::chrono::seconds limit = 30s) {
    return mx::test::waitUntil(
               [&] { return process.wait(0ms).has_value() || curl("GET", "/").status == 302; },
               limit) &&
           !process.wait(0ms).has_value();
  }

  // Guest session, then a rig opened in active mode: the runtime gate lets the live document
  // through only for an active rig. A store that holds a Rig already takes another name.
  void openRuntime(const std::string& rigName = "Stage") {
    const CurlAnswer guest = curl("POST", "/api/server/session/user", R"({"guest": true})");
    ASSERT_EQ(guest.status, 200) << guest.body;
    const CurlAnswer rig = curl("POST", "/api/rigs",
                                nlohmann::json{{"name", rigName},
                                               {"scopeMode", "all"},
                                               {"selectedUniverses", nlohmann::json::array({1})}}
                                    .dump());
    ASSERT_LT(rig.status, 300) << rig.body;
    const std::string rigId =
        nlohmann::json::parse(rig.body, nullptr, false).value("id", std::string());
    ASSERT_FALSE(rigId.empty()) << rig.body;
    const CurlAnswer active = curl("POST", "/api/rig/runtime",
                                   nlohmann::json{{"mode", "active"}, {"rigId", rigId}}.dump());
    ASSERT_EQ(active.status, 200) << active.body;
  }

  // The live document over "/ws" until it names every needle.
  mx::test::ProcessResult watchLive(const std::vector<std::string>& needles, int seconds) {
    std::vector<std::string> argv = {kPython, kScript, "watch", std::to_string(kPort),
                                     std::to_string(seconds)};
    argv.insert(argv.end(), needles.begin(), needles.end());
    return server_->exec(argv);
  }

  // olad in a namespace of its own on a veth to the server's: an Art-Net node with the six
  // dummy responders.
  std::unique_ptr<mx::test::OlaPeer> startOlaNode() {
    ola_ = &bed_->addNamespace("ola");
    bed_->addVethPair(*server_, "veth-s", *ola_, "veth-o");
    server_->addAddress("veth-s", kOurAddress + "/24");
    ola_->addAddress("veth-o", kNodeAddress + "/24");
    auto olad = std::make_unique<mx::test::OlaPeer>(*ola_);
    olad->patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
    olad->patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
    return olad;
  }

  static void expectExit(mx::test::ServerProcess& process, int code, std::chrono::seconds limit) {
    const std::optional<int> status = process.wait(limit);
    ASSERT_TRUE(status.has_value())
        << "still running after " << limit.count() << " s" << process.streams();
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << process.streams();
    EXPECT_EQ(WEXITSTATUS(*status), code) << process.streams();
  }

  std::unique_ptr<mx::test::NetnsTestbed> bed_;
  mx::test::NetworkNamespace* server_ = nullptr;
  mx::test::NetworkNamespace* ola_ = nullptr;
  std::string config_ = R"({"server": {"console_log": false}})";
};

fs::path artNetCapture(const fs::path& logs) {
  fs::path found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find("_port6454") == std::string::npos || entry.path().extension() != ".pcap")
      continue;
    if (found.empty() || name.find("_link" + kOurAddress) != std::string::npos)
      found = entry.path();
  }
  return found;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of `text` that hold `needle`.
std::string linesWith(const std::string& text, const std::string& needle) {
  std::string found;
  for (const std::string& line : linesOf(text))
    if (line.find(needle) != std::string::npos) found += line + "\n";
  return found;
}

TEST_F(ServerProgramPeer, FindsOladsNodeAndRespondersThenReplaysTheirCapture) {
  MX_SKIP_WITHOUT_PROGRAM("olad");
  auto olad = startOlaNode();

  std::vector<std::string> needles = responderUids();
  needles.push_back(kNodeAddress);
  mx::test::TempFolder live;
  fs::path capture;
  {
    auto server = start(live, "peer-live");
    ASSERT_TRUE(waitServing(*server)) << server->streams();

    openRuntime();
    EXPECT_EQ(curl("GET", "/api/network/live").status, 426) << "served over WebSocket only";
    const mx::test::ProcessResult watched = watchLive(needles, 30);
    EXPECT_TRUE(watched.ok()) << watched.output << olad->log();

    ASSERT_TRUE(server->signal(SIGTERM));
    expectExit(*server, 0, 20s);
    EXPECT_NE(server->log("peer-live").find("\"Goodbye\""), std::string::npos);
    capture = artNetCapture(server->root() / "logs");
  }
  olad.reset();
  ASSERT_FALSE(capture.empty()) << "no Art-Net capture in the logs folder";
  ASSERT_GT(fs::file_size(capture), 24u) << "only a file header in " << capture;

  // A fresh root, no olad: the capture alone brings the same node and responders back.
  mx::test::TempFolder replay;
  // Under its own name: the replay takes the captured link's address from it.
  const fs::path copy = replay.path() / capture.filename();
  fs::copy_file(capture, copy);
  auto server =
      start(replay, "peer-replay", {"--pcap-replay", copy.string(), "--replay-speed", "2"});
  ASSERT_TRUE(waitServing(*server)) << server->streams();
  EXPECT_NE(
      server->out().find("PCAP replay mode enabled:\n  File: " + copy.string() + "\n  Speed: 2x\n"),
      std::string::npos)
      << server->streams();
  openRuntime();
  const mx::test::ProcessResult replayed = watchLive(needles, 30);
  const std::string log = server->log("peer-replay");
  EXPECT_TRUE(replayed.ok()) << replayed.output << "\nthe replay's account:\n"
                             << linesWith(log, "PcapReplaySocket");
  EXPECT_NE(log.find("Starting in PCAP replay mode"), std::string::npos);
  ASSERT_TRUE(server->signal(SIGTERM));
  expectExit(*server, 0, 20s);
}

// The wall-clock times of the ArtPollReplies that olad sent, as tshark reads them from `file`.
std::vector<double> pollReplyTimes(const fs::path& file) {
  const mx::test::ProcessResult read =
      mx::test::runProcess({"tshark", "-r", file.string(), "-Y",
                            "artnet.header.opcode == 0x2100 && ip.src == " + kNodeAddress, "-T",
                            "fields", "-e", "frame.time_epoch"});
  std::vector<double> times;
  std::istringstream lines(read.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      times.push_back(std::stod(line));
  std::sort(times.begin(), times.end());
  return times;
}

double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ServerProgramPeer, EveryPollReplyOladSentIsCapturedAtItsTimeAndARestartAppends) {
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  MX_SKIP_WITHOUT_PROGRAM("capinfos");
  auto olad = startOlaNode();
  // Polled every second, so that a short run still sees a dozen of olad's replies.
  config_ = R"({"server": {"console_log": false},
                "protocols": {"artnet": {"artpoll": {"interval_ms": 1000}}}})";
  constexpr double kRunSeconds = 12;
  mx::test::TempFolder folder;
  const fs::path wire = folder.path() / "wire.pcap";
  auto sniffer = ola_->spawn({"tshark", "-i", "veth-o", "-f",
                              "udp port 6454 and src host " + kNodeAddress, "-w", wire.string()});
  ASSERT_TRUE(sniffer->waitForOutput("Capturing on", 15000)) << sniffer->output();

  fs::path capture;
  double from = 0;
  double to = 0;
  {
    auto server = start(folder, "peer-capture");
    ASSERT_TRUE(waitServing(*server)) << server->streams();
    from = wallClockNow();
    openRuntime();
    const mx::test::ProcessResult watched = watchLive({kNodeAddress}, 30);
    EXPECT_TRUE(watched.ok()) << watched.output << olad->log();
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(from + kRunSeconds))));
    to = wallClockNow();
    ASSERT_TRUE(server->signal(SIGTERM));
    expectExit(*server, 0, 20s);
    capture = artNetCapture(server->root() / "logs");
  }
  sniffer->stop();
  ASSERT_FALSE(capture.empty()) << "no Art-Net capture in the logs folder";

  // Every reply that crossed the wire while the server ran is in its capture, stamped within
  // half a second after tshark's time for it.
  const std::vector<double> sent = pollReplyTimes(wire);
  const std::vector<double> captured = pollReplyTimes(capture);
  size_t next = 0;
  int inRun = 0;
  for (const double time : sent) {
    if (time < from || time > to) continue;
    ++inRun;
    while (next < captured.size() && captured[next] < time - 0.05) ++next;
    const bool found = next < captured.size() && captured[next] <= time + 0.5;
    EXPECT_TRUE(found) << "the reply olad sent at " << std::fixed << time << " is not captured";
    if (found) ++next;
  }
  EXPECT_GT(inRun, 5) << "olad replied too seldom for the test to tell";
  std::printf("olad sent %d ArtPollReplies during the %.0f s run; the capture holds %zu\n", inRun,
              kRunSeconds, captured.size());

  // The records carry the date: capinfos reads today's.
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof(today), "%Y-%m-%d", std::gmtime(&now));
  const mx::test::ProcessResult info =
      mx::test::runProcess({"env", "TZ=UTC", "capinfos", "-a", "-e", capture.string()});
  ASSERT_TRUE(info.ok()) << info.output;
  EXPECT_NE(info.output.find(std::string("First packet time:   ") + today), std::string::npos)
      << info.output;
  EXPECT_NE(info.output.find(std::string("Last packet time:    ") + today), std::string::npos)
      << info.output;

  // The same session started again writes on after the earlier run's records.
  const std::string earlier = fileBytes(capture);
  {
    auto server = start(folder, "peer-capture");
    ASSERT_TRUE(waitServing(*server)) << server->streams();
    openRuntime("Stage again");
    EXPECT_TRUE(mx::test::waitUntil([&] { return fs::file_size(capture) > earlier.size(); }, 20s))
        << "no records after the restart";
    ASSERT_TRUE(server->signal(SIGTERM));
    expectExit(*server, 0, 20s);
  }
  const std::string later = fileBytes(capture);
  ASSERT_GT(later.size(), earlier.size());
  EXPECT_EQ(later.compare(0, earlier.size(), earlier), 0) << "the earlier records were rewritten";
  EXPECT_GT(pollReplyTimes(capture).size(), captured.size());
}

TEST_F(ServerProgramPeer, TheServerStateRouteAnswersAtOnceThatThereAreNoRuntimeControls) {
  mx::test::TempFolder folder;
  auto server = start(folder, "peer-state");
  ASSERT_TRUE(waitServing(*server)) << server->streams();
  // The program hands the HTTP server no runtime-control hooks.
  const auto before = std::chrono::steady_clock::now();
  const CurlAnswer state = curl("GET", "/api/server/state");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(state.status, 501) << state.body;
  EXPECT_NE(state.body.find("not_implemented"), std::string::npos) << state.body;

  ASSERT_TRUE(server->signal(SIGTERM));
  expectExit(*server, 0, 20s);
}

TEST_F(ServerProgramPeer, ASecondSignalDuringAHeldShutDownAborts) {
  mx::test::TempFolder folder;
  auto server = start(folder, "peer-abort");
  ASSERT_TRUE(waitServing(*server)) << server->streams();
  auto client = server_->spawn({kPython, kScript, "silent", std::to_string(kPort), "30"});
  ASSERT_TRUE(client->waitForOutput("open", 10000)) << client->output();

  ASSERT_TRUE(server->signal(SIGINT));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(server->signal(SIGTERM)) << "the process ended before the second signal";
  const std::optional<int> status = server->wait(20s);
  ASSERT_TRUE(status.has_value()) << server->streams();
  ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status << server->streams();
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
  EXPECT_NE(server->log("peer-abort").find("Second interrupt received, aborting immediately"),
            std::string::npos);
}

TEST_F(ServerProgramPeer, TheParentsEndShutsTheServerDown) {
  mx::test::TempFolder folder;
  mx::test::BackgroundProcess parent({"sleep", "60"});
  auto server = start(folder, "peer-parent", {"--parent-pid", std::to_string(parent.pid())});
  ASSERT_TRUE(waitServing(*server)) << server->streams();
  parent.stop();
  expectExit(*server, 0, 12s);
  const std::string log = server->log("peer-parent");
  EXPECT_NE(log.find("Desktop app is gone, shutting down"), std::string::npos);
  EXPECT_NE(log.find("\"Goodbye\""), std::string::npos);
}

TEST_F(ServerProgramPeer, ATakenPortIsAFailedStartWithExitCodeOne) {
  auto holder = server_->spawn({"python3", "-c",
                                "import socket, time\n"
                                "s = socket.socket()\n"
                                "s.bind(('127.0.0.1', " +
                                    std::to_string(kPort) +
                                    "))\n"
                                    "s.listen()\n"
                                    "print('listening', flush=True)\n"
                                    "time.sleep(30)\n"});
  ASSERT_TRUE(holder->waitForOutput("listening", 10000)) << holder->output();
  mx::test::TempFolder folder;
  auto server = start(folder, "peer-taken");
  expectExit(*server, 1, 5s);
  EXPECT_NE(server->err().find("Marlix server failed: Cannot listen on 127.0.0.1:" +
                               std::to_string(kPort) + ": Address already in use"),
            std::string::npos)
      << server->streams();
  // The same failure as an error record in the session's log.
  const std::string log = server->log("peer-taken");
  EXPECT_NE(log.find("\"message\":\"Marlix server failed\""), std::string::npos) << log;
  EXPECT_NE(log.find("Address already in use"), std::string::npos);
}

std::vector<std::string> tabFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

// The object (searched depth first) with a member whose text is `text`, and the id it names.
std::string idOfObjectNaming(const nlohmann::json& value, const std::string& text) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (member.is_string() && member.get<std::string>() == text && value.contains("id") &&
          value["id"].is_string())
        return value["id"].get<std::string>();
  }
  if (value.is_structured()) {
    for (const auto& member : value)
      if (std::string id = idOfObjectNaming(member, text); !id.empty()) return id;
  }
  return {};
}

// The responder host as a secured Sig-Net node in a second namespace, with the K0 the server is
// given through its settings: the node shows in network/live with its label, a rename through
// the API is a confirmed SET, and every datagram on the link decodes without a malformed frame.
TEST_F(ServerProgramPeer, TheResponderHostsSignetNodeIsDiscoveredAndRenamed) {
  const std::string k0 = "3a0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  mx::test::NetworkNamespace& device = bed_->addNamespace("sgn");
  bed_->addVethPair(*server_, "veth-s", device, "veth-d");
  server_->addAddress("veth-s", kOurAddress + "/24");
  device.addAddress("veth-d", kNodeAddress + "/24");
  server_->ip({"route", "add", "224.0.0.0/4", "dev", "veth-s"});
  device.ip({"route", "add", "224.0.0.0/4", "dev", "veth-d"});
  mx::test::TempFolder folder;
  const fs::path capture = folder.path() / "signet.pcap";
  std::unique_ptr<mx::test::BackgroundProcess> tshark;
  if (mx::test::programInPath("tshark")) {
    tshark =
        server_->spawn({"tshark", "-i", "veth-s", "-f", "udp port 5683", "-w", capture.string()});
    ASSERT_TRUE(tshark->waitForOutput("Capture started", 8000)) << tshark->output();
  }

  responder_test::ResponderHostPeer host("server-signet");
  nlohmann::json config = nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-d"}},
    "protocols": {"llrp": {"enabled": false}, "artnet": {"enabled": false},
                  "rdm": {"enabled": false},
                  "signet": {"enabled": true, "security_mode": "secure"}},
    "device": {"rdm": {"device_label": "Rack root"},
               "signet": {"device_label": "Truss left", "endpoint_label": "Out 1",
                          "endpoint_universe": 1}}
  })");
  config["device"]["signet"]["k0_hex"] = k0;
  config["device"]["signet"]["session_state_path"] = (host.folder() / "session.json").string();
  config["device"]["signet"]["credential_store_path"] = (host.folder() / "keys").string();
  host.start(device, config);

  auto server = start(folder, "peer-signet");
  ASSERT_TRUE(waitServing(*server)) << server->streams();
  openRuntime();
  const CurlAnswer settings =
      curl("POST", "/api/server/settings",
           nlohmann::json{
               {"server",
                {{"protocols",
                  {{"signet", {{"mode", "active"}, {"securityMode", "secure"}, {"k0Hex", k0}}}}}}}}
               .dump());
  ASSERT_EQ(settings.status, 200) << settings.body;

  const mx::test::ProcessResult found =
      server_->exec({kPython, kScript, "find", std::to_string(kPort), "30", "Truss left"});
  ASSERT_TRUE(found.ok()) << found.output << host.output();
  nlohmann::json live;
  for (const std::string& line : linesOf(found.output))
    if (line.rfind("message ", 0) == 0)
      live = nlohmann::json::parse(line.substr(8), nullptr, false);
  const std::string id = idOfObjectNaming(live, "Truss left");
  ASSERT_FALSE(id.empty()) << found.output.substr(0, 4000);

  // Refused until the node has listed the label among the types it supports.
  CurlAnswer renamed;
  mx::test::waitUntil(
      [&] {
        renamed = curl("POST", "/api/device/" + id + "/device-name",
                       R"({"deviceName": "Truss renamed"})");
        return renamed.status < 300;
      },
      20s);
  ASSERT_LT(renamed.status, 300) << renamed.body << server->log("peer-signet");
  const std::string requestId =
      nlohmann::json::parse(renamed.body, nullptr, false).value("requestId", std::string());
  ASSERT_FALSE(requestId.empty()) << renamed.body;
  const fs::path commands = server->root() / "logs" / "commands.log";
  std::string line;
  EXPECT_TRUE(mx::test::waitUntil(
      [&] {
        for (const std::string& entry : linesOf(mx::test::readWholeFile(commands)))
          if (entry.find(requestId) != std::string::npos &&
              entry.find("\"result\"") != std::string::npos)
            line = entry;
        return !line.empty();
      },
      20s));
  EXPECT_NE(line.find("\"result\":\"succeeded\""), std::string::npos) << line;
  const mx::test::ProcessResult watched = watchLive({"Truss renamed"}, 20);
  EXPECT_TRUE(watched.ok()) << watched.output;
  EXPECT_NE(host.fileText("session.json").find("Truss renamed"), std::string::npos)
      << "the node keeps the label it was given";

  ASSERT_TRUE(server->signal(SIGTERM));
  expectExit(*server, 0, 20s);
  host.stop();
  if (!tshark) GTEST_SKIP() << "peer program tshark is not installed (not in PATH)";
  tshark->stop();
  std::vector<std::string> argv = {"tshark",       "-r", capture.string(), "-T", "fields",     "-e",
                                   "frame.number", "-e", "_ws.malformed",  "-e", "udp.dstport"};
  const bool lua = ::access(kLuaDissector, R_OK) == 0;
  if (lua) {
    argv.insert(argv.begin() + 1, {"-X", std::string("lua_script:") + kLuaDissector});
    argv.insert(argv.end(), {"-e", "signet.uri"});
  }
  const mx::test::ProcessResult decoded = mx::test::runProcess(argv);
  ASSERT_TRUE(decoded.ok()) << decoded.output;
  size_t frames = 0;
  for (const std::string& frame : linesOf(decoded.output)) {
    if (frame.empty() || !std::isdigit(static_cast<unsigned char>(frame[0]))) continue;
    ++frames;
    std::vector<std::string> f = tabFields(frame);
    f.resize(4);
    EXPECT_TRUE(f[1].empty()) << "malformed: " << frame;
    if (lua) {
      EXPECT_EQ(f[3].rfind("/sig-net/v1/", 0), 0u) << frame;
    }
  }
  EXPECT_GE(frames, 4u) << decoded.output;
  if (!lua) GTEST_SKIP() << "Sig-Net dissector not found at " << kLuaDissector;
}

}  // namespace
