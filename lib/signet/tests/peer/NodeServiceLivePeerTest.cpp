// The node service with two simulated nodes in a namespace of their own, driven from a second
// namespace by a python3 manager (written from the wire tables, with keys derived from K0)
// and by coap-client-notls; tshark on the manager's veth, with the Sig-Net dissector where
// present, checks TTLs and the spacing of the poll replies.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "BoostUdpSocket.h"
#include "Dispatcher.h"
#include "NetworkNamespace.h"
#include "NodeService.h"
#include "PeerProgramOutput.h"
#include "ProcessRunner.h"
#include "SignetTestBytes.h"
#include "SignetTestMessages.h"

namespace signet {
namespace {

using test::outputLines;
using test::splitTabs;
using test::TempFile;
using test::toHex;

constexpr const char* kLiveDissector = "/work/shared/peers/sig-net.lua";
const Tuid kLiveNodeA = {0x53, 0x49, 0x47, 0x00, 0x00, 0xA1};
const Tuid kLiveNodeB = {0x53, 0x49, 0x47, 0x00, 0x00, 0xB2};
const std::string kA = "5349470000A1";
const std::string kB = "5349470000B2";

std::string managerScript() {
  const char* root = std::getenv("MARLIX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/lib/signet/tests/peer/signet_manager.py";
}

struct Received {
  double t = 0;
  std::string uri;
  int mode = -1;
  std::string sender;
  int mid = -1;
  bool macOk = false;
  std::vector<std::pair<uint16_t, std::string>> tlvs;

  bool from(const std::string& tuid) const { return sender.rfind(tuid, 0) == 0; }
  std::vector<uint16_t> tids() const {
    std::vector<uint16_t> out;
    for (const auto& tlv : tlvs) out.push_back(tlv.first);
    return out;
  }
  std::string value(uint16_t tid) const {
    for (const auto& tlv : tlvs)
      if (tlv.first == tid) return tlv.second;
    return "-";
  }
};

std::vector<Received> parseReceived(const std::string& output) {
  std::vector<Received> out;
  for (const std::string& line : outputLines(output)) {
    if (line.empty() || line[0] != '{') continue;
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.contains("uri")) continue;
    Received r;
    r.t = entry["t"].get<double>();
    r.uri = entry["uri"].get<std::string>();
    r.mode = entry["mode"].get<int>();
    r.sender = entry["sender"].get<std::string>();
    r.mid = entry["mid"].get<int>();
    r.macOk = entry["mac_ok"].get<bool>();
    for (const auto& tlv : entry["tlvs"]) r.tlvs.emplace_back(tlv[0].get<uint16_t>(), tlv[1]);
    out.push_back(std::move(r));
  }
  return out;
}

double sentTime(const mx::test::ProcessResult& result) {
  for (const std::string& line : outputLines(result.output)) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry.contains("sent")) return entry["sent"].get<double>();
  }
  ADD_FAILURE() << "no send time in: " << result.output;
  return 0;
}

// The additive checksum of an E1.20 frame appended.
std::vector<uint8_t> withChecksum(std::vector<uint8_t> frame) {
  uint16_t sum = 0;
  for (uint8_t byte : frame) sum = uint16_t(sum + byte);
  frame.push_back(uint8_t(sum >> 8));
  frame.push_back(uint8_t(sum));
  return frame;
}

// A response to an E1.20 command: the UIDs swapped, ACK, the command class's response.
std::vector<uint8_t> rdmResponse(ByteView command) {
  std::vector<uint8_t> reply(command.begin(), command.begin() + 24);
  std::swap_ranges(reply.begin() + 3, reply.begin() + 9, reply.begin() + 9);
  reply[2] = 24;
  reply[16] = 0x00;
  reply[20] = uint8_t(command[20] + 1);
  reply[23] = 0;
  return withChecksum(std::move(reply));
}

std::vector<uint8_t> rdmGet() {
  std::vector<uint8_t> frame(24, 0);
  const uint8_t head[] = {0xCC, 0x01, 24,   0x53, 0x49, 0x00, 0x00, 0x00, 0x01,
                          0x7F, 0xF0, 0x00, 0x00, 0x00, 0x99, 0x07, 0x01};
  std::copy(std::begin(head), std::end(head), frame.begin());
  frame[20] = 0x20;
  frame[21] = 0x00;
  frame[22] = 0x60;
  return withChecksum(std::move(frame));
}

class NodeServiceLivePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    MX_SKIP_WITHOUT_PROGRAM("python3");
    bed = std::make_unique<mx::test::NetnsTestbed>();
    manager = &bed->addNamespace("snm");
    nodes = &bed->addNamespace("snn");
    bed->addVethPair(*manager, "nm0", *nodes, "nn0");
    manager->addAddress("nm0", "10.75.0.1/24");
    nodes->addAddress("nn0", "10.75.0.2/24");
    manager->ip({"route", "add", "224.0.0.0/4", "dev", "nm0"});
    nodes->ip({"route", "add", "224.0.0.0/4", "dev", "nn0"});
    nodes->run([this] {
      socket = std::make_unique<BoostUdpSocket>();
      socket->open(kSignetPort);
    });
    dispatcher = std::make_unique<Dispatcher>(*socket);
    service = std::make_unique<NodeService>(*socket, *dispatcher);
    ASSERT_TRUE(service->addNode(makeNode(kLiveNodeA, "Node A", false), keysOf(kLiveNodeA)));
    ASSERT_TRUE(service->addNode(makeNode(kLiveNodeB, "Node B", true), keysOf(kLiveNodeB)));
    service->start();
    ticking = std::thread([this] {
      while (!stopTicking.load()) {
        service->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  void TearDown() override {
    stopTicking.store(true);
    if (ticking.joinable()) ticking.join();
    service.reset();
    dispatcher.reset();
    if (nodes) nodes->run([this] { socket.reset(); });
    bed.reset();
  }

  NodeKeys keysOf(const Tuid& tuid) { return *deriveNodeKeys(SecretKey(k0), tuid); }

  std::unique_ptr<NodeReceiver> makeNode(const Tuid& tuid, const std::string& label, bool movable) {
    NodeConfig config;
    config.tuid = tuid;
    config.manufacturerCode = 0x7FF0;
    config.productVariantId = 1;
    NodeRootData root;
    root.roles = 0x04;
    root.deviceLabel = label;
    root.network.present = true;
    root.network.ipv4Address = IPv4::fromOctets(10, 75, 0, 2).value();
    root.network.ipv4Netmask = 0xFFFFFF00;
    NodeEndpointData endpoint;
    endpoint.endpoint = 1;
    endpoint.label = "Out";
    endpoint.capabilities = 0x0F;
    endpoint.direction = 0x05;
    endpoint.rdmQueue = {4, 2};
    auto node = std::make_unique<NodeReceiver>(config, root, endpoint);
    NodeReceiver::Hooks& hooks = node->hooks();
    hooks.configuration = [](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) {
      return true;
    };
    // The test node puts a new static address on its link, and takes it off again.
    hooks.network = [this, movable](const NodeNetworkBlock& network) {
      if (!movable) return false;
      const IPv4 address(network.ipv4Address);
      const std::string cidr =
          std::to_string(address.octet(0)) + "." + std::to_string(address.octet(1)) + "." +
          std::to_string(address.octet(2)) + "." + std::to_string(address.octet(3)) + "/24";
      if (address == IPv4::fromOctets(10, 75, 0, 2)) return true;
      nodes->addAddress("nn0", cidr);
      return true;
    };
    hooks.rdmHandler = [](ByteView command, uint16_t) { return rdmResponse(command); };
    hooks.tableProvider = [](uint16_t, bool) {
      return std::vector<RdmUidBytes>{{0x7F, 0xF0, 0, 0, 0, 1}, {0x7F, 0xF0, 0, 0, 0, 2}};
    };
    hooks.wipe = [] { return true; };
    return node;
  }

  mx::test::ProcessResult python(std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", managerScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    mx::test::ProcessResult result = manager->exec(argv);
    EXPECT_TRUE(result.ok()) << result.output;
    return result;
  }
  double poll(const std::string& destination, const std::string& low, const std::string& high) {
    return sentTime(
        python({"poll", destination, std::to_string(++sequence), k0Hex, low, high, "65535", "1"}));
  }
  double request(const std::string& tuid, int endpoint, const std::string& tlvs) {
    return sentTime(python({"request", "10.75.0.2", std::to_string(++sequence), k0Hex, tuid,
                            std::to_string(endpoint), tlvs}));
  }
  // The datagrams the listener has seen, once `done` holds or the time is up.
  std::vector<Received> receivedWhen(const std::function<bool(const std::vector<Received>&)>& done,
                                     int timeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      listener->waitForOutput("\x01", 50);
      std::vector<Received> all = parseReceived(listener->output());
      if (done(all) || std::chrono::steady_clock::now() >= deadline) return all;
    }
  }
  static std::vector<Received> withMid(const std::vector<Received>& all, int mid) {
    std::vector<Received> out;
    for (const Received& r : all)
      if (r.mid == mid) out.push_back(r);
    return out;
  }

  const std::array<uint8_t, 32> k0 = test::testKey(0x40);
  const std::string k0Hex = toHex(k0);
  int sequence = 0;
  std::unique_ptr<mx::test::NetnsTestbed> bed;
  mx::test::NetworkNamespace* manager = nullptr;
  mx::test::NetworkNamespace* nodes = nullptr;
  std::unique_ptr<BoostUdpSocket> socket;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<NodeService> service;
  std::unique_ptr<mx::test::BackgroundProcess> listener;
  std::atomic<bool> stopTicking{false};
  std::thread ticking;
};

TEST_F(NodeServiceLivePeerTest, PollsRequestsAddressChangeAndWipe) {
  TempFile capture;
  std::unique_ptr<mx::test::BackgroundProcess> tshark;
  if (mx::test::programInPath("tshark")) {
    tshark = manager->spawn({"tshark", "-i", "nm0", "-f", "udp port 5683", "-w", capture.path()});
    ASSERT_TRUE(tshark->waitForOutput("Capture started", 8000)) << tshark->output();
  }
  listener = manager->spawn({"python3", managerScript(), "listen",
                             "239.254.255.253,239.254.255.254,239.254.255.255", k0Hex});
  ASSERT_TRUE(listener->waitForOutput("listening", 10000)) << listener->output();

  // A poll for node A alone is answered at once, for its root and its endpoint.
  const double onePoll = poll("239.254.255.252", kA, kA);
  const int oneMid = 0x2000 + sequence;
  std::vector<Received> replies = withMid(
      receivedWhen([&](const auto& all) { return withMid(all, oneMid).size() >= 2; }), oneMid);
  ASSERT_EQ(replies.size(), 2u) << listener->output();
  for (const Received& r : replies) {
    EXPECT_TRUE(r.from(kA)) << r.sender;
    EXPECT_TRUE(r.macOk) << r.uri;
    EXPECT_LT(r.t - onePoll, 0.3) << "a poll for one node is answered without delay";
  }
  EXPECT_EQ(replies[0].uri, "/sig-net/v1/local/node/" + kA + "/0");
  EXPECT_EQ(replies[1].uri, "/sig-net/v1/local/node/" + kA + "/1");
  EXPECT_EQ(replies[0].value(0x0605), toHex(test::textBytes(std::string("\0Node A", 7))));

  // A poll of every TUID: both nodes answer within a second.
  const double rangePoll = poll("239.254.255.252", "000000000000", "FFFFFFFFFFFF");
  const int rangeMid = 0x2000 + sequence;
  replies = withMid(
      receivedWhen([&](const auto& all) { return withMid(all, rangeMid).size() >= 4; }), rangeMid);
  ASSERT_EQ(replies.size(), 4u) << listener->output();
  int fromA = 0;
  for (const Received& r : replies) {
    EXPECT_TRUE(r.macOk);
    EXPECT_LT(r.t - rangePoll, 1.2);
    fromA += r.from(kA);
  }
  EXPECT_EQ(fromA, 2);

  // A query with hexadecimal options from coap-client-notls, its code computed by python3.
  if (mx::test::programInPath("coap-client-notls")) {
    const std::string payload = "06050000";
    const auto options =
        python({"coap-options", std::to_string(++sequence), k0Hex, kA, "0", payload});
    TempFile payloadFile;
    std::ofstream(payloadFile.path(), std::ios::binary) << std::string("\x06\x05\x00\x00", 4);
    std::vector<std::string> argv = {"coap-client-notls", "-m", "post", "-N", "-B", "1"};
    for (const std::string& option : outputLines(options.output)) {
      argv.push_back("-O");
      argv.push_back(option);
    }
    argv.insert(argv.end(), {"-f", payloadFile.path(),
                             "coap://10.75.0.2/sig-net/v1/local/manager/" + kA + "/0"});
    const size_t before = parseReceived(listener->output()).size();
    const auto sent = manager->exec(argv);
    EXPECT_TRUE(sent.ok()) << sent.output;
    const std::vector<Received> all =
        receivedWhen([&](const auto& all) { return all.size() > before; });
    ASSERT_GT(all.size(), before) << "no answer to the query:\n" << listener->output();
    const Received& answer = all[before];
    EXPECT_EQ(answer.uri, "/sig-net/v1/local/node/" + kA + "/0");
    EXPECT_TRUE(answer.macOk);
    EXPECT_EQ(answer.tids(), std::vector<uint16_t>{0x0605});
  }

  // In one go: a SET of node B's name, an RDM command to node A's endpoint and a request for
  // the table of devices of that endpoint.
  const std::vector<uint8_t> command = rdmGet();
  const int setMid = 0x3000 + sequence + 1, rdmMid = setMid + 1, tableMid = setMid + 2;
  python({"requests", "10.75.0.2", k0Hex,
          std::to_string(++sequence) + "/" + kB + "/0/0605=00" + toHex(test::textBytes("Renamed")),
          std::to_string(++sequence) + "/" + kA + "/1/0301=" + toHex(command),
          std::to_string(++sequence) + "/" + kA + "/1/0303=01"});
  const std::vector<Received> answers = receivedWhen([&](const auto& all) {
    return !withMid(all, setMid).empty() && !withMid(all, rdmMid).empty() &&
           !withMid(all, tableMid).empty();
  });
  replies = withMid(answers, setMid);
  ASSERT_EQ(replies.size(), 1u) << listener->output();
  EXPECT_TRUE(replies[0].from(kB));
  EXPECT_EQ(replies[0].tids(), (std::vector<uint16_t>{0x0605, 0x0003}));
  EXPECT_EQ(replies[0].value(0x0003), "000001");
  replies = withMid(answers, rdmMid);
  ASSERT_EQ(replies.size(), 1u) << listener->output();
  EXPECT_EQ(replies[0].uri, "/sig-net/v1/local/node/" + kA + "/1");
  EXPECT_EQ(replies[0].tids(), (std::vector<uint16_t>{0x0306, 0x0302}));
  EXPECT_EQ(replies[0].value(0x0302), toHex(rdmResponse(command)));
  replies = withMid(answers, tableMid);
  ASSERT_EQ(replies.size(), 1u) << listener->output();
  EXPECT_EQ(replies[0].value(0x0304), "01017ff0000000017ff000000002");

  // Node B moves to a new static address; a poll aimed at that address confirms it.
  request(kB, 0, "0502=00,0503=0a4b0016,0504=ffffff00,0505=0a4b0001");
  int mid = 0x3000 + sequence;
  replies = withMid(receivedWhen([&](const auto& all) { return !withMid(all, mid).empty(); }), mid);
  ASSERT_EQ(replies.size(), 1u) << listener->output();
  EXPECT_EQ(replies[0].tids(), (std::vector<uint16_t>{0x0502, 0x0503, 0x0504, 0x0505, 0x0003}));
  EXPECT_NE(nodes->ip({"-4", "addr", "show", "dev", "nn0"}).find("10.75.0.22/24"),
            std::string::npos);
  bool pending = false;
  service->withNode(kLiveNodeB, [&](NodeReceiver& n) { pending = bool(n.pendingNetworkChange()); });
  EXPECT_TRUE(pending);
  poll("10.75.0.22", kB, kB);
  mid = 0x2000 + sequence;
  replies =
      withMid(receivedWhen([&](const auto& all) { return withMid(all, mid).size() >= 2; }), mid);
  EXPECT_EQ(replies.size(), 2u) << listener->output();
  service->withNode(kLiveNodeB, [&](NodeReceiver& n) {
    pending = bool(n.pendingNetworkChange());
    EXPECT_EQ(n.rootData().network.ipv4Address, IPv4::fromOctets(10, 75, 0, 22).value());
  });
  EXPECT_FALSE(pending) << "the poll to the new address did not confirm the change";

  // Node A is wiped: no answer, then a beacon on 239.254.255.255, not more often than every 5 s.
  request(kA, 0, "0401=57495045");
  const auto beacons = [](const std::vector<Received>& all) {
    std::vector<Received> out;
    for (const Received& r : all)
      if (r.uri.find("/node_beacon/") != std::string::npos) out.push_back(r);
    return out;
  };
  std::vector<Received> seen =
      beacons(receivedWhen([&](const auto& all) { return beacons(all).size() >= 2; }, 8000));
  ASSERT_EQ(seen.size(), 2u) << listener->output();
  for (const Received& beacon : seen) {
    EXPECT_EQ(beacon.uri, "/sig-net/v1/local/node_beacon/" + kA);
    EXPECT_EQ(beacon.mode, 0xFF);
    EXPECT_EQ(beacon.tids(), (std::vector<uint16_t>{0x0002, 0x0605, 0x0609, 0x0602}));
  }
  EXPECT_GE(seen[1].t - seen[0].t, 4.99);

  // Node B leaves with its lost notice; the wiped node A sends none.
  stopTicking.store(true);
  ticking.join();
  service->stop();
  const auto lost = [](const std::vector<Received>& all) {
    std::vector<Received> out;
    for (const Received& r : all)
      if (r.uri.find("/node_lost/") != std::string::npos) out.push_back(r);
    return out;
  };
  seen = lost(receivedWhen([&](const auto& all) { return !lost(all).empty(); }));
  ASSERT_EQ(seen.size(), 1u) << listener->output();
  EXPECT_EQ(seen[0].uri, "/sig-net/v1/local/node_lost/" + kB);
  EXPECT_TRUE(seen[0].macOk);
  listener->stop();

  if (!tshark) GTEST_SKIP() << "peer program tshark is not installed (not in PATH)";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tshark->stop();
  const bool lua = ::access(kLiveDissector, R_OK) == 0;
  std::vector<std::string> fields = {"tshark",
                                     "-r",
                                     capture.path(),
                                     "-Y",
                                     "ip.src == 10.75.0.2",
                                     "-T",
                                     "fields",
                                     "-E",
                                     "separator=/t",
                                     "-e",
                                     "frame.time_epoch",
                                     "-e",
                                     "ip.dst",
                                     "-e",
                                     "ip.ttl",
                                     "-e",
                                     lua ? "signet.coap.message_id" : "coap.mid"};
  if (lua) {
    fields.insert(fields.begin() + 1, {"-X", std::string("lua_script:") + kLiveDissector});
    fields.insert(fields.end(), {"-e", "signet.sender_tuid", "-e", "signet.uri"});
  }
  char rangeMidHex[8];
  std::snprintf(rangeMidHex, sizeof rangeMidHex, "0x%04x", rangeMid);
  const auto decoded = mx::test::runProcess(fields);
  ASSERT_TRUE(decoded.ok()) << decoded.output;
  std::map<std::string, std::vector<double>> rangeReplies;
  size_t frames = 0;
  for (const std::string& line : outputLines(decoded.output)) {
    const std::vector<std::string> f = splitTabs(line);
    ASSERT_GE(f.size(), 4u) << line;
    ++frames;
    if (f[1].rfind("239.", 0) == 0) {
      EXPECT_EQ(f[2], "32") << line;
    }
    if (lua) {
      ASSERT_GE(f.size(), 6u) << line;
      EXPECT_NE(f[5].find(f[4]), std::string::npos) << "URI names its sender: " << line;
      if (f[3] == rangeMidHex || f[3] == std::to_string(rangeMid))
        rangeReplies[f[4]].push_back(std::stod(f[0]));
    }
  }
  EXPECT_GE(frames, 12u) << decoded.output;
  if (!lua) GTEST_SKIP() << "Sig-Net dissector " << kLiveDissector << " is not there";
  ASSERT_EQ(rangeReplies.size(), 2u) << decoded.output;
  for (const auto& [tuid, times] : rangeReplies) {
    ASSERT_EQ(times.size(), 2u) << tuid;
    EXPECT_GE(times[1] - times[0], 0.0009) << tuid << ": one reply per millisecond";
  }
}

}  // namespace
}  // namespace signet
