// responder-host with its web UI on, in a network namespace of its own: curl reaches every
// route, a silent client does not hold up the stop, headless chromium runs our page, and a
// label the page's script changes is what olad reads over ArtRdm.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NetworkNamespace.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "ResponderHostPeer.h"
#include "SourceTree.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using mx::test::OlaPeer;
using mx::test::ProcessResult;

// Must stay equal to the universe of the port in deviceConfig, since olad is patched to it.
constexpr int kWebUiUniverse = 1;
// Must agree with the bind address and port in deviceConfig and with the address SetUp gives
// veth-r.
const char* const kBase = "http://10.64.0.1:8080";

// The requests below depend on these values. In hex, 32752 and 536870913 are 7FF0 and 20000001, so
// Fixture A is 7FF0:20000001. Its two personalities put 3 out of range, the sensor's range of 0 to
// 100 limits an override of 500 to 100, and llrp being off here is why enabling it later answers
// 409.
nlohmann::json deviceConfig() {
  return nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-r"}},
    "protocols": {"llrp": {"enabled": false}},
    "web": {"enabled": true, "port": 8080, "bind_address": "10.64.0.1"},
    "device": {
      "names": {"short": "WebRack"},
      "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457},
              "sensors": [{"number": 0, "range_min": 0, "range_max": 100}]},
      "artnet": {"ports": [{"universe": 1, "rdm_devices": [
        {"uid": {"manufacturer": 32752, "device_id": 536870913}, "device_label": "Fixture A",
         "personality_count": 2},
        {"uid": {"manufacturer": 32752, "device_id": 536870914}, "device_label": "Fixture B"}
      ]}]}
    }
  })");
}

// A status of 0 means that no HTTP status could be read from curl's output.
struct Reply {
  int status = 0;
  std::string body;
};

// One curl request inside `ns`; the status is written after the body on a line of its own.
Reply curl(const NetworkNamespace& ns, const std::string& method, const std::string& path,
           const std::string& body = "") {
  std::vector<std::string> argv = {"curl", "-s", "-m", "5", "-X", method, "-w", "\n%{http_code}"};
  // Without a body no data and no Content-Type header are sent, as for the GET rows.
  if (!body.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
  }
  argv.push_back(std::string(kBase) + path);
  const ProcessResult result = ns.exec(argv);
  Reply reply;
  // The body may hold newlines of its own, so the split is at the last one: "{}", a newline and
  // "200" give the body {} and the status 200.
  const size_t split = result.output.rfind('\n');
  if (split == std::string::npos) return reply;
  reply.body = result.output.substr(0, split);
  reply.status = std::atoi(result.output.c_str() + split + 1);
  return reply;
}

// Returns the page as it stands after its scripts have run, not the HTML as served, so the tests
// can look for elements the script creates. The virtual time budget gives the script 5000 ms of
// simulated time to fetch and draw.
std::string dumpDom(const NetworkNamespace& ns, const std::string& path) {
  return ns
      .exec({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
             "--virtual-time-budget=5000", "--dump-dom", std::string(kBase) + path})
      .output;
}

// Each test gets a fresh responder-host in one namespace and a second namespace, joined by a veth
// pair, for olad. The tests' curl and chromium run in the host's own namespace, so only olad's
// traffic crosses the pair.
class ResponderWebUiPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    MX_SKIP_WITHOUT_PROGRAM("curl");
    ours = &bed.addNamespace("web");
    peer = &bed.addNamespace("ola");
    bed.addVethPair(*ours, "veth-r", *peer, "veth-o");
    ours->addAddress("veth-r", "10.64.0.1/24");
    peer->addAddress("veth-o", "10.64.0.2/24");
    host.start(*ours, deviceConfig());
    // The tests connect without retrying, so the listener has to be up before SetUp returns.
    ASSERT_TRUE(host.waitForOutput("Tamsel Web UI listening on", 5000)) << host.output();
  }

  // Declared before host, so it is destroyed after it: members go in reverse order, and the host
  // object is gone before the testbed it was started in.
  NetnsTestbed bed;
  NetworkNamespace* ours = nullptr;
  NetworkNamespace* peer = nullptr;
  responder_test::ResponderHostPeer host{"webui"};
};

// Sends a table of requests to one running host, then replaces the whole configuration, and last
// tries HEAD.
TEST_F(ResponderWebUiPeerTest, CurlReachesEveryRoute) {
  // Only the first member of a JSON object; each row that uses it adds the braces and the rest.
  const std::string a = R"("device_id": "7FF0:20000001")";
  struct Row {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* contains;
  };
  // The rows run in order against the same host, so changes carry over: the disabled PID is
  // enabled again by the null, and Art-Net is switched off and then on. An empty last column
  // matches any body and leaves only the status to check. The label row writes the UID in lower
  // case and expects 404, so the id has to be spelled as the device list gives it.
  const std::vector<Row> rows = {
      {"GET", "/api/version", "", 200, "\"commit\""},
      {"GET", "/api/runtime/last-commands", "", 200, "\"max_free\": 5"},
      {"GET", "/api/config/raw", "", 200, "\"web\""},
      {"POST", "/api/config/raw", "{}", 405, ""},
      {"GET", "/api/devices", "", 200, "Fixture A"},
      {"PUT", "/api/devices/identify", "{" + a + R"(, "identify": true})", 200,
       "\"identify\": true"},
      {"PUT", "/api/devices/personality", "{" + a + R"(, "personality": 2})", 200,
       "\"current_personality\": 2"},
      {"PUT", "/api/devices/personality", "{" + a + R"(, "personality": 3})", 400,
       "Personality out of range for this device"},
      {"PUT", "/api/devices/rdm-pids", "{" + a + R"(, "disabled_pids": ["SENSOR_VALUE"]})", 200,
       "SENSOR_VALUE"},
      {"PUT", "/api/devices/rdm-pids", "{" + a + R"(, "disabled_pids": null})", 200, "\"devices\""},
      {"PUT", "/api/devices/label", R"({"device_id": "7ff0:20000001", "device_label": "x"})", 404,
       "Unknown device"},
      {"GET", "/api/devices/identify", "", 405, "Method Not Allowed"},
      {"GET", "/api/sensors", "", 200, "\"role\": \"responder\""},
      {"PUT", "/api/sensors/override", R"({"device_id": "root", "sensor": 0, "value": 500})", 200,
       "\"present_value\": 100"},
      {"PUT", "/api/sensors/override", R"({"device_id": "root", "sensor": 9, "value": 1})", 404,
       "Unknown sensor"},
      {"GET", "/api/runtime", "", 200, "\"port_conflicts\": []"},
      {"PUT", "/api/runtime/wire", R"({"baud": 0})", 400, "Invalid wire simulation settings"},
      {"PUT", "/api/runtime/wire", R"({"collision_policy": "Queue-New"})", 200, "queue_new"},
      {"PUT", "/api/runtime/protocols/sig-net", "{}", 404, "Unknown protocol"},
      {"PUT", "/api/runtime/protocols/llrp", R"({"enabled": true})", 409,
       "Protocol is disabled by configuration"},
      {"PUT", "/api/runtime/protocols/Art-Net", R"({"enabled": false})", 200, "\"enabled\": false"},
      {"PUT", "/api/runtime/protocols/Art-Net", R"({"enabled": true})", 200, "\"enabled\": true"},
      {"PUT", "/api/runtime/inject/failure", "{}", 405, "Method Not Allowed"},
      {"GET", "/devices", "", 200, "<script src=\"/app.js\">"},
  };
  for (const Row& row : rows) {
    // Names the request in a failure message, as all rows share the same two checks.
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.body);
    const Reply reply = curl(*ours, row.method, row.path, row.body);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_NE(reply.body.find(row.contains), std::string::npos) << reply.body;
  }

  // The shown configuration, sent back whole, is saved and applied.
  const Reply shown = curl(*ours, "GET", "/api/config/raw");
  nlohmann::json config = nlohmann::json::parse(shown.body);
  config["device"]["names"]["short"] = "Renamed";
  const Reply saved = curl(*ours, "PUT", "/api/config/raw", config.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  // Reading device.json shows that the change reached the file and not just the running
  // configuration.
  EXPECT_EQ(nlohmann::json::parse(host.fileText("device.json"))["device"]["names"]["short"],
            "Renamed");
  // This is well-formed JSON but an array, so it is refused for its shape and not for its syntax.
  const Reply refused = curl(*ours, "PUT", "/api/config/raw", "[1, 2]");
  EXPECT_EQ(refused.status, 400);

  // HEAD is refused with the fixed headers.
  const ProcessResult head = ours->exec({"curl", "-s", "-m", "5", "-I", std::string(kBase) + "/"});
  // With -I curl sends HEAD and prints the reply's header lines, so the status line is searched in
  // the output.
  EXPECT_NE(head.output.find("HTTP/1.1 405"), std::string::npos) << head.output;
  EXPECT_NE(head.output.find("Server: Tamsel"), std::string::npos) << head.output;
  EXPECT_NE(head.output.find("Cache-Control: no-store"), std::string::npos) << head.output;
}

// Opens a connection that never sends a request, then measures how long the host needs to stop
// while it is still open.
TEST_F(ResponderWebUiPeerTest, SilentClientDoesNotHoldUpTheStop) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  // Connects, says nothing, and stays for longer than the test.
  auto silent = ours->spawn({"python3", "-c",
                             "import socket,sys,time\n"
                             "s=socket.create_connection(('10.64.0.1',8080))\n"
                             "print('connected',flush=True)\n"
                             "time.sleep(30)\n"});
  // The stop may begin only once the connection exists, or the test would pass without a silent
  // client.
  ASSERT_TRUE(silent->waitForOutput("connected", 5000)) << silent->output();
  const auto begin = std::chrono::steady_clock::now();
  const ProcessResult stopped = host.stopAndCollect();
  const auto took = std::chrono::steady_clock::now() - begin;
  // A stop that hung would have been ended by SIGKILL after 2 s, with no exit code.
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  // The limit lies below the 2 s after which the host would be killed, so a stop that needed the
  // kill fails here too.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// Follows one label from the configuration to the page, through the page's script back to the
// device, and from there over ArtRdm to olad.
TEST_F(ResponderWebUiPeerTest, ChromiumRunsThePageAndOlaReadsTheNewLabel) {
  MX_SKIP_WITHOUT_PROGRAM("chromium");
  const std::string first = dumpDom(*ours, "/devices");
  EXPECT_NE(first.find("data-uid=\"7FF0:20000001\""), std::string::npos) << first;
  EXPECT_NE(first.find("data-uid=\"7FF0:20000002\""), std::string::npos) << first;
  EXPECT_NE(first.find("value=\"Fixture A\""), std::string::npos) << first;

  // The page's own script renames the device, through the page's origin.
  const ProcessResult renamed = ours->exec(
      {"python3", mx::test::sourceTreePath("app/responder/tests/peer/page_script.py").string(),
       std::string(kBase) + "/devices",
       "tamsel.setLabel('7FF0:20000001', 'Web label').then(() => 'renamed')",
       "document.querySelector('#devices') !== null"});
  // Everything after this looks for the new label, so the test ends here if the script did not
  // report success.
  ASSERT_NE(renamed.output.find("\"renamed\""), std::string::npos) << renamed.output;
  // A second browser run loads the page afresh, so the new label must come from the device and not
  // from the first page's state.
  const std::string second = dumpDom(*ours, "/devices");
  EXPECT_NE(second.find("value=\"Web label\""), std::string::npos) << second;

  // The check comes this late so that the browser part still runs on a machine without olad.
  if (!mx::test::programInPath("olad")) GTEST_SKIP() << "olad is not installed";
  mx::test::OlaPeerOptions options;
  options.artnetIp = "10.64.0.2";
  OlaPeer ola(*peer, options);
  ola.patchChecked(OlaPeer::kArtNetDevice, 0, kWebUiUniverse);
  ProcessResult label;
  // Discovery over the network may not have found the fixture at the first try, so discovery and
  // read are repeated up to five times, a second apart, until the label appears.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ola.client({"ola_rdm_discover", "-u", std::to_string(kWebUiUniverse), "--full"});
    // The same fixture as 7FF0:20000001 above.
    label = ola.rdmGet(kWebUiUniverse, "7ff0:20000001", "device_label");
    if (label.output.find("Web label") != std::string::npos) break;
    ::sleep(1);
  }
  EXPECT_NE(label.output.find("Web label"), std::string::npos) << label.output << host.output();
}

}  // namespace
