// Sig-Net traffic between namespace "host" (sg0, 10.72.0.1/24), where our socket, dispatcher,
// senders and level reception run, and namespace "peer" (sg1, 10.72.0.2/24), where python3
// senders written from the wire tables, libcoap's client and tshark stand.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoostUdpSocket.h"
#include "CapturedLogLines.h"
#include "Dispatcher.h"
#include "LevelReceiver.h"
#include "MessageSenders.h"
#include "NetworkNamespace.h"
#include "PeerProgramOutput.h"
#include "ProcessRunner.h"
#include "SendMessage.h"
#include "SignetTestBytes.h"
#include "SignetTestMessages.h"
#include "StringFunctions.h"
#include "TlvCodec.h"

namespace signet {
namespace {

using mx::test::runProcess;
using test::outputLines;
using test::splitTabs;
using test::TempFile;
using test::toHex;
using test::waitUntil;

constexpr const char* kTrafficDissector = "/work/shared/peers/sig-net.lua";
constexpr const char* kFunction = "signet::Dispatcher::handlePacket";
const IPv4 kHost = IPv4::fromOctets(10, 72, 0, 1);
const IPv4 kPeer = IPv4::fromOctets(10, 72, 0, 2);

std::string trafficPeerScript() {
  const char* root = std::getenv("MARLIX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/lib/signet/tests/peer/signet_peer.py";
}

std::string hex(ByteView bytes) { return toHex(bytes); }

std::string noSpaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

class SignetTrafficPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    MX_SKIP_WITHOUT_PROGRAM("python3");
    bed = std::make_unique<mx::test::NetnsTestbed>();
    host = &bed->addNamespace("sgh");
    peer = &bed->addNamespace("sgp");
    bed->addVethPair(*host, "sg0", *peer, "sg1");
    host->addAddress("sg0", "10.72.0.1/24");
    peer->addAddress("sg1", "10.72.0.2/24");
    host->ip({"route", "add", "224.0.0.0/4", "dev", "sg0"});
    peer->ip({"route", "add", "224.0.0.0/4", "dev", "sg1"});
    host->run([this] {
      socket = std::make_unique<BoostUdpSocket>();
      socket->open(kSignetPort);
    });
    dispatcher = std::make_unique<Dispatcher>(*socket);
  }
  void TearDown() override {
    dispatcher.reset();
    if (host) host->run([this] { socket.reset(); });
    bed.reset();
  }

  // Runs the python3 sender in the peer namespace with the messages (a JSON list).
  void pythonSend(const std::string& messages, uint16_t sourcePort = 40001) {
    const auto result =
        peer->exec({"python3", trafficPeerScript(), "send", std::to_string(sourcePort), messages});
    ASSERT_TRUE(result.ok()) << result.output;
  }

  std::unique_ptr<mx::test::NetnsTestbed> bed;
  mx::test::NetworkNamespace* host = nullptr;
  mx::test::NetworkNamespace* peer = nullptr;
  std::unique_ptr<BoostUdpSocket> socket;
  std::unique_ptr<Dispatcher> dispatcher;
};

const std::string kKeyHex = hex(test::testKey(0x30));

TEST_F(SignetTrafficPeerTest, PythonAndCoapClientDatagramsReachTheirSubscribers) {
  MX_SKIP_WITHOUT_PROGRAM("coap-client-notls");
  mx::test::CapturedLogLines log;
  const auto key = test::testKey(0x30);
  std::mutex mutex;
  std::vector<std::string> calls;
  auto record = [&](const char* name) {
    return [&, name](const DispatchContext& c) {
      const bool secure = c.packet.security.securityMode == kSecurityModeSecure;
      std::lock_guard lock(mutex);
      calls.push_back(std::string(name) + " " + c.packet.uri + " " +
                      (secure ? (c.packet.verify(key) ? "verified" : "forged") : "open") + " " +
                      StringFunctions::ipv4ToString(c.source.sourceIp) + ":" +
                      std::to_string(c.source.sourcePort));
    };
  };
  auto a = dispatcher->subscribe({TopicKind::Node}, record("A"));
  auto b = dispatcher->subscribe({TopicKind::Node, TopicKind::Poll}, record("B"));
  auto c = dispatcher->subscribe({TopicKind::Poll}, record("C"));

  const std::string node = "/sig-net/v1/local/node/0A0B0C0D0E0F/1";
  pythonSend("[{\"dest\":\"10.72.0.1\",\"uri\":\"" + node +
             "\",\"mode\":0,\"sender\":\"0A0B0C0D0E0F0001\",\"session\":1,\"seq\":1,"
             "\"payload\":\"060200020003\",\"key\":\"" +
             kKeyHex +
             "\"},"
             "{\"dest\":\"10.72.0.1\",\"raw\":\"500200\"},"
             "{\"dest\":\"10.72.0.1\",\"raw\":\"" +
             std::string(2802, '0') +
             "\"},"
             "{\"dest\":\"10.72.0.1\",\"uri\":\"/sig-net/v1/lo\\tcal/poll\","
             "\"sender\":\"0A0B0C0D0E0F0000\"},"
             "{\"dest\":\"10.72.0.1\",\"uri\":\"/sig-net/v1/local/level/1\","
             "\"sender\":\"0A0B0C0D0E0F0001\",\"payload\":\"0101000101\"}]");

  // libcoap's client adds a token (and its own options), which the parser skips.
  TempFile payload;
  const std::string pollValue =
      "0A0B0C0D0E0F"
      "00000000"
      "000000000000"
      "FFFFFFFFFFFF"
      "FFFF"
      "00";
  const std::string pollTlv = "00010019" + pollValue;
  {
    const std::vector<uint8_t> bytes = test::fromHex(pollTlv);
    FILE* file = std::fopen(payload.path().c_str(), "wb");
    ASSERT_TRUE(file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  const std::string message =
      "{\"uri\":\"/sig-net/v1/local/poll\",\"mode\":0,"
      "\"sender\":\"0A0B0C0D0E0F0000\",\"session\":2,\"seq\":3,"
      "\"payload\":\"" +
      pollTlv + "\",\"key\":\"" + kKeyHex + "\"}";
  const auto mac = peer->exec({"python3", trafficPeerScript(), "hmac", message});
  ASSERT_TRUE(mac.ok()) << mac.output;
  const std::string macHex = outputLines(mac.output).at(0);
  const auto coap = peer->exec({"coap-client-notls",
                                "-m",
                                "post",
                                "-N",
                                "-B",
                                "1",
                                "-p",
                                "40002",
                                "-O",
                                "2076,0x00",
                                "-O",
                                "2108,0x0a0b0c0d0e0f0000",
                                "-O",
                                "2140,0x0000",
                                "-O",
                                "2172,0x00000002",
                                "-O",
                                "2204,0x00000003",
                                "-O",
                                "2236,0x" + macHex,
                                "-f",
                                payload.path(),
                                "coap://10.72.0.1/sig-net/v1/local/poll"});
  ASSERT_TRUE(coap.ok()) << coap.output;

  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return calls.size() >= 4;
  })) << calls.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex);
    const std::string python = "10.72.0.2:40001";
    const std::string client = "10.72.0.2:40002";
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "A " + node + " verified " + python,
                         "B " + node + " verified " + python,
                         "B /sig-net/v1/local/poll verified " + client,
                         "C /sig-net/v1/local/poll verified " + client,
                     }));
  }
  std::vector<std::pair<OVLogging::Severity, std::string>> lines;
  for (const auto& r : log.records())
    if (r.function == kFunction) lines.emplace_back(r.severity, r.message);
  const std::vector<std::pair<OVLogging::Severity, std::string>> expected = {
      {OVLogging::Severity::debug,
       "SigNet: dispatcher discarded packet from 10.72.0.2:40001 because packet parsing failed, "
       "bytes=3"},
      {OVLogging::Severity::debug,
       "SigNet: dispatcher discarded oversized packet from 10.72.0.2:40001, bytes=1401"},
      {OVLogging::Severity::debug,
       "SigNet: dispatcher discarded packet from 10.72.0.2:40001 uri=/sig-net/v1/lo\\x09cal/poll "
       "because URI parsing failed: " +
           describeUriProblem("/sig-net/v1/lo\tcal/poll")},
      {OVLogging::Severity::verbose,
       "SigNet: dispatcher ignored packet from 10.72.0.2:40001 uri=/sig-net/v1/local/level/1 "
       "because no subscriber accepts this URI class"},
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(SignetTrafficPeerTest, SubscribersResetAndDestroyedDuringARealFlood) {
  std::atomic<int> callsAfterReset{0};
  struct Subscriber {
    std::atomic<bool> gone{false};
    std::vector<int> scratch = std::vector<int>(32, 0);
    int calls = 0;
    DispatcherSubscription handle;
  };
  std::atomic<int> steadyCalls{0};
  auto steady =
      dispatcher->subscribe({TopicKind::Node}, [&](const DispatchContext&) { ++steadyCalls; });
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    peer->exec({"python3", trafficPeerScript(), "flood", "40003", "20000",
                "{\"dest\":\"10.72.0.1\",\"uri\":\"/sig-net/v1/local/node/0A0B0C0D0E0F/1\","
                "\"sender\":\"0A0B0C0D0E0F0001\",\"payload\":\"060200020003\"}"});
    flooding = false;
  });
  std::mt19937 random(2022);
  int rounds = 0;
  while (flooding.load() || rounds < 50) {
    auto subscriber = std::make_unique<Subscriber>();
    Subscriber* raw = subscriber.get();
    subscriber->handle =
        dispatcher->subscribe({TopicKind::Node}, [raw, &callsAfterReset](const DispatchContext&) {
          if (raw->gone.load()) ++callsAfterReset;
          raw->scratch[size_t(raw->calls++) % raw->scratch.size()] += 1;
        });
    for (unsigned spin = random() % 500; spin > 0; --spin) std::this_thread::yield();
    subscriber->handle.reset();
    subscriber->gone = true;
    subscriber.reset();
    ++rounds;
  }
  flood.join();
  EXPECT_EQ(callsAfterReset.load(), 0);
  EXPECT_GT(steadyCalls.load(), 0);
}

TEST_F(SignetTrafficPeerTest, SentMessagesArriveWithTheirDestinationsTtlAndCoapFields) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  const auto key = test::testKey(0x30);
  const Tuid manager = {0x7A, 0x70, 0x00, 0x00, 0x00, 0x01};
  const Tuid node = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  ManagerSetRequest set;
  set.senderTuid = manager;
  set.targetTuid = node;
  set.endpoint = 1;
  set.tlvs = {{0x0605, {0x00, 'B', 'a', 'r'}}};
  set.sessionId = 1;
  set.sequenceNumber = 5;
  set.messageId = 0x0101;
  set.scope = "local";
  ManagerQueryRequest query;
  query.senderTuid = manager;
  query.targetTuid = node;
  query.tids = {0x0605, 0x0609};
  query.sessionId = 1;
  query.sequenceNumber = 6;
  query.messageId = 0x0102;
  query.scope = "local";
  ManagerPollRequest poll;
  poll.managerTuid = manager;
  poll.tuidRangeHigh = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  poll.targetEndpoint = kPollAllEndpoints;
  poll.sessionId = 1;
  poll.sequenceNumber = 7;
  poll.messageId = 0x0103;
  poll.scope = "local";
  const auto builtSet = buildManagerSet(set, key);
  const auto builtQuery = buildManagerQuery(query, key);
  const auto builtPoll = buildPoll(poll, key);
  ASSERT_TRUE(builtSet && builtQuery && builtPoll);

  TempFile capture;
  auto tshark =
      peer->spawn({"tshark", "-i", "sg1", "-f", "udp port 5683", "-w", capture.path(), "-q"});
  // dumpcap reports the start after "Capturing on"; only then does it see frames.
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 8000)) << tshark->output();
  host->run([&] {
    EXPECT_TRUE(sendMessage(*socket, *builtSet, TopicKind::Manager));
    EXPECT_TRUE(sendMessage(*socket, *builtQuery, TopicKind::Manager));
    EXPECT_TRUE(sendMessage(*socket, *builtPoll, TopicKind::Poll));
    EXPECT_TRUE(sendMessage(*socket, *builtPoll, TopicKind::Poll, kPeer));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tshark->stop();

  const auto fields = runProcess({"tshark",       "-r",        capture.path(),
                                  "-T",           "fields",    "-E",
                                  "separator=/t", "-e",        "ip.dst",
                                  "-e",           "ip.ttl",    "-e",
                                  "udp.dstport",  "-e",        "coap.type",
                                  "-e",           "coap.code", "-e",
                                  "coap.mid",     "-e",        "coap.opt.uri_path_recon",
                                  "-e",           "data.data"});
  ASSERT_TRUE(fields.ok()) << fields.output;
  const std::vector<std::string> lines = outputLines(fields.output);
  ASSERT_EQ(lines.size(), 4u) << fields.output;
  const struct {
    std::string destination;
    const BuiltPacket* packet;
    int mid;
  } expected[] = {{"239.254.255.251", &*builtSet, 0x0101},
                  {"239.254.255.251", &*builtQuery, 0x0102},
                  {"239.254.255.252", &*builtPoll, 0x0103},
                  {"10.72.0.2", &*builtPoll, 0x0103}};
  for (size_t i = 0; i < 4; ++i) {
    const std::vector<std::string> f = splitTabs(lines[i]);
    ASSERT_EQ(f.size(), 8u) << lines[i];
    EXPECT_EQ(f[0], expected[i].destination);
    if (i < 3) {
      EXPECT_EQ(f[1], "32") << "multicast TTL";
    }
    EXPECT_EQ(f[2], "5683");
    EXPECT_EQ(f[3], "1");  // non-confirmable
    EXPECT_EQ(f[4], "2");  // POST
    EXPECT_EQ(f[5], std::to_string(expected[i].mid));
    EXPECT_EQ(f[6], expected[i].packet->uri);
    EXPECT_EQ(f[7], toHex(expected[i].packet->payload));
  }

  if (::access(kTrafficDissector, R_OK) != 0) {
    GTEST_SKIP() << "Sig-Net dissector " << kTrafficDissector << " is not there";
  }
  const auto signet = runProcess({"tshark",
                                  "-r",
                                  capture.path(),
                                  "-X",
                                  std::string("lua_script:") + kTrafficDissector,
                                  "-T",
                                  "fields",
                                  "-E",
                                  "separator=/t",
                                  "-E",
                                  "occurrence=a",
                                  "-E",
                                  "aggregator=,",
                                  "-e",
                                  "signet.uri",
                                  "-e",
                                  "signet.security_mode",
                                  "-e",
                                  "signet.sender_tuid",
                                  "-e",
                                  "signet.sender_endpoint",
                                  "-e",
                                  "signet.seq_num",
                                  "-e",
                                  "signet.tlv.tid",
                                  "-e",
                                  "_ws.malformed"});
  ASSERT_TRUE(signet.ok()) << signet.output;
  const std::vector<std::string> decoded = outputLines(signet.output);
  ASSERT_EQ(decoded.size(), 4u) << signet.output;
  // The query names only the types asked for.
  const char* tids[] = {"0x0605", "0x0605,0x0609", "0x0001", "0x0001"};
  const char* sequences[] = {"5", "6", "7", "7"};
  for (size_t i = 0; i < 4; ++i) {
    const std::vector<std::string> f = splitTabs(decoded[i]);
    ASSERT_GE(f.size(), 6u) << decoded[i];
    EXPECT_EQ(f[0], expected[i].packet->uri) << decoded[i];
    EXPECT_EQ(f[1], "0x00") << decoded[i];
    EXPECT_EQ(f[2], "7A7000000001") << decoded[i];
    EXPECT_EQ(f[3], "0") << decoded[i];
    EXPECT_EQ(f[4], sequences[i]) << decoded[i];
    EXPECT_EQ(f[5], tids[i]) << decoded[i];
    if (f.size() > 6) {
      EXPECT_EQ(f[6], "") << decoded[i];
    }
  }
}

TEST_F(SignetTrafficPeerTest, LevelSenderInThePeerNamespaceIsMerged) {
  const auto key = test::testKey(0x30);
  std::vector<SecretKey> keys;
  keys.emplace_back(key);
  const std::vector<std::string> scopes = {"local"};
  LevelReceiver receiver;
  receiver.configure(kSecurityModeSecure, keys, scopes);
  receiver.addUniverse(1);
  std::mutex mutex;
  std::vector<std::string> merged;
  receiver.onLevels = [&](uint16_t universe, ByteView levels) {
    std::lock_guard lock(mutex);
    merged.push_back(std::to_string(universe) + ":" + toHex(levels));
  };
  int64_t fakeNow = 0;  // the receiver's clock, advanced per datagram
  auto levels = dispatcher->subscribe({TopicKind::Level, TopicKind::Sync},
                                      [&](const DispatchContext& context) {
                                        fakeNow += 1'000'000;
                                        receiver.handlePacket(context, fakeNow);
                                      });
  host->run([&] {
    socket->subscribeMulticast(IPv4::fromOctets(239, 254, 0, 1));
    socket->subscribeMulticast(IPv4::fromOctets(239, 254, 255, 250));
  });

  auto message = [&](const std::string& uri, const std::string& sender, int mode, int seq,
                     const std::string& payload, const std::string& keyHex) {
    const std::string dest = uri.ends_with("sync") ? "239.254.255.250" : "239.254.0.1";
    return "{\"dest\":\"" + dest + "\",\"uri\":\"" + uri + "\",\"mode\":" + std::to_string(mode) +
           ",\"sender\":\"" + sender + "\",\"session\":" + (mode == 0 ? "7" : "0") +
           ",\"seq\":" + (mode == 0 ? std::to_string(seq) : "0") + ",\"payload\":\"" +
           noSpaces(payload) + "\",\"key\":\"" + keyHex + "\",\"pause\":0.01}";
  };
  const std::string level = "/sig-net/v1/local/level/1";
  const std::string sync = "/sig-net/v1/local/sync";
  const std::string a = "5349470000010001", b = "5349470000020001", c = "5349470000030001";
  const std::string stranger = hex(test::testKey(0x99));
  pythonSend("[" + message(level, a, 0, 1, "01010003 0A141E", kKeyHex) + "," +
             message(level, b, 0, 1, "01020001 96 01010002 0505", kKeyHex) + "," +
             message(level, c, 1, 0, "01010003 FFFFFF", kKeyHex) + "," +
             message(level, a, 0, 2, "01010003 636363", stranger) + "," +
             message(sync, b, 0, 2, "02010000", kKeyHex) + "," +
             message(level, b, 0, 3, "01010002 0606", kKeyHex) + "," +
             message(sync, b, 0, 4, "02010000", kKeyHex) + "]");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return merged.size() >= 3;
  })) << merged.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  levels.reset();
  std::lock_guard lock(mutex);
  EXPECT_EQ(merged, (std::vector<std::string>{"1:0a141e", "1:05051e", "1:06061e"}));
}

}  // namespace
}  // namespace signet
