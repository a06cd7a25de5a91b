// responder-host as a Sig-Net node over a veth pair, against the project's python3 Sig-Net
// manager in a second namespace: discovery and the labels read back in open and in secure
// mode; in secure mode DEVICE_LABEL set over RDM with its delayed answer followed up by the
// node, and the wipe.
// tshark with the Sig-Net dissector (when present) decodes every datagram of the run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "NetworkNamespace.h"
#include "ProcessRunner.h"
#include "ResponderHostPeer.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

constexpr const char* kLuaDissector = "/work/shared/peers/sig-net.lua";
const std::string kK0 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kTuid = "7FF010000001";  // from the default root UID 7FF0:10000001
const std::string kSignetNodeIp = "10.67.0.1";

std::string managerScript() {
  const char* root = std::getenv("MARLIX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/lib/signet/tests/peer/signet_manager.py";
}

std::string signetHexOf(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// SET DEVICE_LABEL from the manager (7FF0:00000099) to the root device, with start code.
std::string setLabelFrame(const std::string& label) {
  std::vector<uint8_t> frame = {0xCC, 0x01, uint8_t(24 + label.size()),
                                0x7F, 0xF0, 0x10,
                                0x00, 0x00, 0x01,
                                0x7F, 0xF0, 0x00,
                                0x00, 0x00, 0x99,
                                0x01, 0x01, 0x00,
                                0x00, 0x00, 0x30,
                                0x00, 0x82, uint8_t(label.size())};
  frame.insert(frame.end(), label.begin(), label.end());
  uint16_t sum = 0;
  for (uint8_t byte : frame) sum = uint16_t(sum + byte);
  frame.push_back(uint8_t(sum >> 8));
  frame.push_back(uint8_t(sum));
  std::string hex;
  for (uint8_t byte : frame) hex += signetHexOf(std::string(1, char(byte)));
  return hex;
}

struct Heard {
  std::string uri;
  int mode = -1;
  bool macOk = false;
  nlohmann::json tlvs;

  std::string tlv(int tid) const {
    for (const auto& entry : tlvs)
      if (entry[0].get<int>() == tid) return entry[1].get<std::string>();
    return "-";
  }
};

class ResponderSignetPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    MX_SKIP_WITHOUT_PROGRAM("python3");
    bed = std::make_unique<NetnsTestbed>();
    node = &bed->addNamespace("rsn");
    manager = &bed->addNamespace("rsm");
    bed->addVethPair(*node, "veth-n", *manager, "veth-g");
    node->addAddress("veth-n", kSignetNodeIp + "/24");
    manager->addAddress("veth-g", "10.67.0.2/24");
    node->ip({"route", "add", "224.0.0.0/4", "dev", "veth-n"});
    manager->ip({"route", "add", "224.0.0.0/4", "dev", "veth-g"});
    if (mx::test::programInPath("tshark")) {
      capture = std::filesystem::temp_directory_path() /
                ("responder-signet-" + std::to_string(::getpid()) + ".pcap");
      tshark =
          manager->spawn({"tshark", "-i", "veth-g", "-f", "udp port 5683", "-w", capture.string()});
      ASSERT_TRUE(tshark->waitForOutput("Capture started", 8000)) << tshark->output();
    }
    listener = manager->spawn(
        {"python3", managerScript(), "listen", "239.254.255.253,239.254.255.255", kK0});
    ASSERT_TRUE(listener->waitForOutput("listening", 5000)) << listener->output();
  }
  void TearDown() override {
    host.reset();
    listener.reset();
    tshark.reset();
    if (!capture.empty() && !std::getenv("KEEP_CAPTURE")) std::filesystem::remove(capture);
    bed.reset();
  }

  nlohmann::json deviceConfig(const std::string& securityMode) {
    nlohmann::json config = nlohmann::json::parse(R"({
      "network": {"interface": {"name": "veth-n"}},
      "protocols": {"llrp": {"enabled": false},
                    "rdm": {"queued_messages": [{"pid": "DEVICE_LABEL", "delay_ms": 1500}]}},
      "device": {"rdm": {"device_label": "Rack root"},
                 "signet": {"device_label": "Truss", "endpoint_label": "Out 1",
                            "endpoint_universe": 1}}
    })");
    config["protocols"]["signet"] = {{"enabled", true}, {"security_mode", securityMode}};
    config["device"]["signet"]["session_state_path"] = (host->folder() / "session.json").string();
    config["device"]["signet"]["credential_store_path"] = (host->folder() / "keys").string();
    if (securityMode == "secure") config["device"]["signet"]["k0_hex"] = kK0;
    return config;
  }

  std::vector<Heard> heard() {
    listener->waitForOutput("\x01", 50);  // takes in what the listener wrote so far
    std::vector<Heard> out;
    std::istringstream lines(listener->output());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;
      const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_discarded() || !entry.contains("uri")) continue;
      out.push_back({entry["uri"], entry["mode"], entry["mac_ok"], entry["tlvs"]});
    }
    return out;
  }
  // The first message after `skip` for which `match` holds, within `timeout`.
  std::optional<Heard> waitFor(size_t skip, const std::function<bool(const Heard&)>& match,
                               std::chrono::milliseconds timeout) {
    std::optional<Heard> found;
    mx::test::waitUntil(
        [&] {
          const std::vector<Heard> all = heard();
          for (size_t i = skip; i < all.size(); ++i)
            if (match(all[i])) {
              found = all[i];
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }
  void send(bool open, std::vector<std::string> argv) {
    argv.insert(argv.begin(),
                {"env", open ? "SIGNET_OPEN=1" : "SIGNET_OPEN=0", "python3", managerScript()});
    const mx::test::ProcessResult result = manager->exec(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  void request(bool open, int seq, int endpoint, const std::string& tlvs) {
    send(open,
         {"request", kSignetNodeIp, std::to_string(seq), kK0, kTuid, std::to_string(endpoint), tlvs});
  }
  // Discovery, then (when `read`) both labels read back.
  void discoverAndRead(bool open, int mode, bool read = true) {
    const std::string node = "/sig-net/v1/local/node/" + kTuid;
    const std::optional<Heard> announce = waitFor(
        0, [&](const Heard& h) { return h.uri == node + "/0"; }, 3000ms);
    ASSERT_TRUE(announce) << listener->output() << host->output();
    EXPECT_EQ(announce->mode, mode);
    EXPECT_EQ(announce->macOk, !open);
    if (!read) return;
    const size_t before = heard().size();
    request(open, 10, 0xFFFF, "0605=,0902=");
    const std::optional<Heard> root = waitFor(
        before, [](const Heard& h) { return h.tlv(0x0605) != "-"; }, 3000ms);
    ASSERT_TRUE(root) << listener->output();
    EXPECT_EQ(root->tlv(0x0605), "00" + signetHexOf("Truss"));  // the text with its flag byte
    const std::optional<Heard> endpoint = waitFor(
        before, [](const Heard& h) { return h.tlv(0x0902) != "-"; }, 3000ms);
    ASSERT_TRUE(endpoint) << listener->output();
    EXPECT_EQ(endpoint->tlv(0x0902), "00" + signetHexOf("Out 1"));
    EXPECT_EQ(endpoint->uri, node + "/1");
  }
  // Every datagram of the capture decodes, with the Sig-Net dissector when it is there.
  void checkCapture() {
    if (!tshark) GTEST_SKIP() << "peer program tshark is not installed (not in PATH)";
    std::this_thread::sleep_for(200ms);
    tshark->stop();
    std::vector<std::string> argv = {"tshark",        "-r", capture.string(),     "-T",
                                     "fields",        "-e", "frame.number",       "-e",
                                     "_ws.malformed", "-e", "_ws.expert.severity"};
    const bool lua = ::access(kLuaDissector, R_OK) == 0;
    if (lua) {
      argv.insert(argv.begin() + 1, {"-X", std::string("lua_script:") + kLuaDissector});
      argv.insert(argv.end(), {"-e", "signet.uri"});
    }
    const mx::test::ProcessResult decoded = mx::test::runProcess(argv);
    ASSERT_TRUE(decoded.ok()) << decoded.output;
    std::istringstream lines(decoded.output);
    size_t frames = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      ++frames;
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
      f.resize(4);
      EXPECT_TRUE(f[1].empty()) << "malformed: " << line;
      EXPECT_EQ(f[2].find("8388608"), std::string::npos) << "expert error: " << line;
      if (lua) {
        EXPECT_EQ(f[3].rfind("/sig-net/v1/", 0), 0u) << line;
      }
    }
    EXPECT_GE(frames, 4u) << decoded.output;  // at least the announce, a request, its answers
    if (!lua) GTEST_SKIP() << "Sig-Net dissector not found at " << kLuaDissector;
  }

  std::unique_ptr<NetnsTestbed> bed;
  NetworkNamespace* node = nullptr;
  NetworkNamespace* manager = nullptr;
  std::unique_ptr<mx::test::BackgroundProcess> listener;
  std::unique_ptr<mx::test::BackgroundProcess> tshark;
  std::filesystem::path capture;
  std::unique_ptr<responder_test::ResponderHostPeer> host =
      std::make_unique<responder_test::ResponderHostPeer>("signet");
};

TEST_F(ResponderSignetPeerTest, AnOpenNodeIsFoundAndRead) {
  host->start(*node, deviceConfig("open"));
  discoverAndRead(true, 1);
  checkCapture();
}

TEST_F(ResponderSignetPeerTest, ASecureNodeTakesALabelOverRdmAndIsWiped) {
  host->start(*node, deviceConfig("secure"));
  discoverAndRead(false, 0);

  // SET DEVICE_LABEL: ACK_TIMER at once, the SET's own answer after the 1.5 s delay.
  size_t before = heard().size();
  request(false, 20, 1, "0301=" + setLabelFrame("Stage"));
  const auto rdmAnswer = [](const Heard& h) { return h.tlv(0x0302) != "-"; };
  const std::optional<Heard> timer = waitFor(before, rdmAnswer, 3000ms);
  ASSERT_TRUE(timer) << listener->output() << host->output();
  EXPECT_TRUE(timer->macOk);
  const std::string timerFrame = timer->tlv(0x0302);
  ASSERT_GE(timerFrame.size(), 52u);
  EXPECT_EQ(timerFrame.substr(32, 2), "01") << timerFrame;  // ACK_TIMER
  EXPECT_EQ(timerFrame.substr(48, 4), "000f") << timerFrame;
  before = heard().size();
  const std::optional<Heard> followed = waitFor(before, rdmAnswer, 4000ms);
  ASSERT_TRUE(followed) << listener->output() << host->output();
  const std::string setAnswer = followed->tlv(0x0302);
  ASSERT_GE(setAnswer.size(), 44u);
  EXPECT_EQ(setAnswer.substr(32, 2), "00") << setAnswer;  // ACK
  EXPECT_EQ(setAnswer.substr(40, 6), "310082") << setAnswer;

  // The wipe: from then on only offboarded beacons.
  before = heard().size();
  request(false, 30, 0, "0401=57495045");
  const std::optional<Heard> beacon = waitFor(
      before, [](const Heard& h) { return h.uri == "/sig-net/v1/local/node_beacon/" + kTuid; },
      3000ms);
  ASSERT_TRUE(beacon) << listener->output() << host->output();
  EXPECT_EQ(beacon->mode, 255);
  const nlohmann::json session =
      nlohmann::json::parse(host->fileText("session.json"), nullptr, false);
  EXPECT_EQ(session,
            nlohmann::json::parse(R"({"change_count":0,"offboarded":true,"session_id":0})"));
  EXPECT_FALSE(std::filesystem::exists(host->folder() / "keys" / "operational-keys.credential"));
  checkCapture();
}

}  // namespace
