// The device's Sig-Net node through `init` over fake sockets: the start modes with their key
// files and first messages, the network change check, the level intake and the RDM follow-up
// of a delayed answer.

#include <gtest/gtest.h>

#include <fstream>

#include "ParsedPacket.h"
#include "ResponderTestDevice.h"
#include "SignetKeySetup.h"
#include "Topic.h"

namespace {

using namespace responder_test;
namespace fs = std::filesystem;

// The start modes expect the first datagram of an open or secure node at this group, and that of
// an offboarded node at kBeaconGroup.
const IPv4 kNodeGroup = ip("239.254.255.253");
const IPv4 kBeaconGroup = ip("239.254.255.255");
// 62 digits plus two make the 64 hex digits of a 32-byte key.
const std::string kK0 = std::string(62, 'a') + "01";

// Gives 64 hex digits, the text form of a 32-byte key whose bytes are equal. A test can therefore
// rebuild the binary key with one `fill`, as with "44" and 0x44.
std::string repeatHex(const char* pair) {
  std::string text;
  for (int i = 0; i < 32; ++i) text += pair;
  return text;
}

// A file that can't be opened reads as an empty vector, so a caller has to check the size before
// it touches the bytes.
std::vector<uint8_t> fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adds a configuration with Sig-Net switched on, whose session and key files lie in the device's
// own folder. The base class empties that folder when it is constructed, so a new SignetDevice
// begins without keys and without a session, while a second `start` on the same object finds what
// the first one left.
struct SignetDevice : TestDevice {
  fs::path credentials() { return folder / "credentials"; }
  fs::path session() { return folder / "session.json"; }

  ResponderConfig signetConfig(const std::string& securityMode) {
    return configFrom(
        {{"integration", {{"ip_request_file_path", (folder / "ip").string()}}},
         {"protocols", {{"signet", {{"enabled", true}, {"security_mode", securityMode}}}}},
         {"device",
          {{"signet",
            {{"endpoint_universe", 3},
             {"device_label", "Truss"},
             {"session_state_path", session().string()},
             {"credential_store_path", credentials().string()}}}}}});
  }
  fakes::FakeUdpSocket* signetSocket() { return socketOn(signet::kSignetPort); }
  // Moves the sent list out and leaves an empty one behind, so a datagram is returned once.
  // Without an open Sig-Net socket the result is empty too, which looks the same as a silent node.
  std::vector<fakes::SentPacket> takeSignet() {
    fakes::FakeUdpSocket* socket = signetSocket();
    return socket ? std::exchange(socket->sent, {}) : std::vector<fakes::SentPacket>{};
  }
  // Compares counts instead of looking for one join, since a group may be joined again after it
  // was left. Two joins and one leave still count as joined, one of each does not.
  bool joined(IPv4 group) {
    fakes::FakeUdpSocket* socket = signetSocket();
    if (!socket) return false;
    const auto is = [&](const auto& e) { return e.first == group; };
    return std::count_if(socket->joins.begin(), socket->joins.end(), is) >
           std::count_if(socket->leaves.begin(), socket->leaves.end(), is);
  }
};

// `change` may be null for a configuration used as it stands. The fields after `error` matter only
// when `starts` is true; the refused cases fill them with zeros.
struct StartCase {
  const char* name;
  const char* securityMode;
  std::function<void(ResponderConfig&)> change;
  bool starts;
  std::string error;
  uint8_t nodeMode = 0;
  bool keyFile = false;
  IPv4 firstGroup;  // where the first datagram goes within a second
};

// Each case gets its own device and so an empty folder. Secure mode ends in one of three ways:
// with K0 or a full set of role keys the node is secure and a key file is written, with a
// malformed key the start fails, and with no key at all the device starts offboarded and writes no
// key file.
TEST(ResponderSignet, StartModes) {
  const std::vector<StartCase> cases = {
      {"open", "open", nullptr, true, "", signet::kSecurityModeOpen, false, kNodeGroup},
      {"secure with K0", "secure", [](ResponderConfig& c) { c.signet.k0Hex = kK0; }, true, "",
       signet::kSecurityModeSecure, true, kNodeGroup},
      {"secure with role keys over K0", "secure",
       [](ResponderConfig& c) {
         // K0 and the role keys are given together; the case shows that this is accepted and leads
         // to the same mode and key file as K0 alone.
         c.signet.k0Hex = kK0;
         c.signet.managerGlobalKeyHex = repeatHex("11");
         c.signet.managerLocalKeyHex = repeatHex("22");
         c.signet.senderKeyHex = repeatHex("33");
         c.signet.citizenKeyHex = repeatHex("44");
       },
       true, "", signet::kSecurityModeSecure, true, kNodeGroup},
      {"a role key of 63 digits", "secure",
       [](ResponderConfig& c) {
         c.signet.managerGlobalKeyHex = repeatHex("11");
         c.signet.managerLocalKeyHex = repeatHex("22");
         // Dropping the first of 64 digits leaves 63, while the other three keys stay well formed,
         // so the refusal can only come from this one.
         c.signet.senderKeyHex = repeatHex("33").substr(1);
         c.signet.citizenKeyHex = repeatHex("44");
       },
       false, "Invalid derived SigNet key material\n", 0, false, IPv4()},
      {"secure without keys", "secure", nullptr, true, "", signet::kSecurityModeOffboarded, false,
       kBeaconGroup},
      {"a TUID in upper case", "open",
       [](ResponderConfig& c) { c.signet.tuidHex = "7FF000000001"; }, true, "",
       signet::kSecurityModeOpen, false, kNodeGroup},
      {"a TUID of 11 digits", "open", [](ResponderConfig& c) { c.signet.tuidHex = "7ff00000000"; },
       false, "Invalid device.signet.tuid_hex\n", 0, false, IPv4()},
      {"a TUID with a letter past f", "open",
       [](ResponderConfig& c) { c.signet.tuidHex = "7ff00000000g"; }, false,
       "Invalid device.signet.tuid_hex\n", 0, false, IPv4()},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    SignetDevice device;
    ResponderConfig config = device.signetConfig(c.securityMode);
    // Calling an empty std::function throws, so the cases with a null `change` are skipped here.
    if (c.change) c.change(config);
    ASSERT_EQ(device.start(std::move(config)), c.starts) << device.errors.str();
    // The comparison is exact: a successful start must leave no message at all, and a refused one
    // just this line with its line break.
    EXPECT_EQ(device.errors.str(), c.error);
    if (!c.starts) continue;
    ASSERT_NE(device.app->signetNode(), nullptr);
    EXPECT_EQ(device.app->signetNode()->config().securityMode, c.nodeMode);
    // For the offboarded case this checks that the file is absent, although the configuration
    // asked for secure mode.
    EXPECT_EQ(fs::exists(device.credentials() / "operational-keys.credential"), c.keyFile);
    if (c.keyFile) {
      const std::vector<uint8_t> sealed =
          fileBytes(device.credentials() / "operational-keys.credential");
      // Has to be an ASSERT, because the next check reads eight bytes from the front of the
      // vector.
      ASSERT_EQ(sealed.size(), 164u);
      EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 8), "TMSIG001");
      EXPECT_EQ(fs::file_size(device.credentials() / "master.key"), 32u);
      // The folder was empty, so no earlier session exists and the count begins at 1.
      EXPECT_EQ(device.app->signetNode()->config().sessionId, 1u);
    }
    // An onboarded node receives its endpoint's universe; an offboarded one nothing.
    const bool receives = c.nodeMode != signet::kSecurityModeOffboarded;
    // The last byte of this address is the endpoint universe 3 from `signetConfig`.
    EXPECT_EQ(device.joined(ip("239.254.0.3")), receives);
    EXPECT_EQ(device.joined(ip("239.254.255.250")), receives);
    std::vector<fakes::SentPacket> sent = device.takeSignet();
    // Ten ticks of 100 ms cover one simulated second. The loop stops at the first tick that sends
    // something, so the check for exactly one datagram covers that tick and not the later traffic.
    for (int step = 0; step < 10 && sent.empty(); ++step) {
      device.advance(100'000);
      sent = device.takeSignet();
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, c.firstGroup);
    const std::optional<signet::ParsedPacket> packet = signet::parsePacket(sent[0].data);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->security.securityMode, c.nodeMode);
  }
}

// Only the role keys are set, without K0, so a signature that verifies with the citizen key must
// come from the configured key itself.
TEST(ResponderSignet, TheRoleKeysSignWhatTheNodeSends) {
  SignetDevice device;
  ResponderConfig config = device.signetConfig("secure");
  config.signet.managerGlobalKeyHex = repeatHex("11");
  config.signet.managerLocalKeyHex = repeatHex("22");
  config.signet.senderKeyHex = repeatHex("33");
  config.signet.citizenKeyHex = repeatHex("44");
  ASSERT_TRUE(device.start(std::move(config))) << device.errors.str();
  // After the start the application's configuration no longer holds the key text.
  EXPECT_TRUE(device.app->config().signet.citizenKeyHex.empty());
  // One step of 1.1 s with a single tick goes past the second within which the first datagram is
  // due.
  device.advance(1'100'000);
  const std::vector<fakes::SentPacket> sent = device.takeSignet();
  ASSERT_EQ(sent.size(), 1u);
  std::array<uint8_t, 32> citizen;
  // The binary form of the "44" digits given above.
  citizen.fill(0x44);
  EXPECT_TRUE(signet::parsePacket(sent[0].data)->verify(citizen));
}

// Both starts use one device and therefore one folder. The second configuration carries no key, so
// its secure mode can only come from the stored key file.
TEST(ResponderSignet, TheSecondStartLoadsTheKeyFileAndAdvancesTheSession) {
  SignetDevice device;
  ResponderConfig config = device.signetConfig("secure");
  config.signet.k0Hex = kK0;
  // Built from scratch instead of copied from `config`, which already holds K0.
  ResponderConfig again = device.signetConfig("secure");
  ASSERT_TRUE(device.start(std::move(config))) << device.errors.str();
  const fs::path keyFile = device.credentials() / "operational-keys.credential";
  const std::vector<uint8_t> sealed = fileBytes(keyFile);
  const std::vector<uint8_t> master = fileBytes(device.credentials() / "master.key");
  ASSERT_TRUE(device.start(std::move(again))) << device.errors.str();
  EXPECT_EQ(device.app->signetNode()->config().securityMode, signet::kSecurityModeSecure);
  // The first start stored session 1, and the second advances it before the node uses it.
  EXPECT_EQ(device.app->signetNode()->config().sessionId, 2u);
  // Loading must leave both files byte for byte as the first start wrote them.
  EXPECT_EQ(fileBytes(keyFile), sealed);
  EXPECT_EQ(fileBytes(device.credentials() / "master.key"), master);
}

TEST(ResponderSignet, TheSessionIdThatCannotAdvanceStopsASecureStart) {
  SignetDevice device;
  ResponderConfig config = device.signetConfig("secure");
  config.signet.k0Hex = kK0;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the start reads it. 4294967295 is the largest 32-bit value and has no successor in that width.
  std::ofstream(device.session()) << "4294967295\n";
  EXPECT_FALSE(device.start(std::move(config)));
  EXPECT_EQ(device.errors.str(), "Failed to advance and persist Sig-Net Session ID in " +
                                     device.session().string() + "\n");
}

// Calls the check directly, without a device. Each wanted block is a copy of the node's own with
// one thing changed, so a refusal points to that change; the first case moves all three permitted
// settings at once.
TEST(ResponderSignet, ANetworkChangeMayMoveOnlyTheIpv4Settings) {
  signet::NodeNetworkBlock own;
  own.macAddress = {2, 0, 0, 0, 0, 5};
  own.ipv4Address = ip("10.0.0.5").value();
  own.ipv4Netmask = 0xFFFFFF00;
  own.ipv6PrefixLength = 64;
  struct Case {
    const char* name;
    std::function<void(signet::NodeNetworkBlock&)> change;
    bool allowed;
  };
  // A mask must be an unbroken run of ones from the top: 0xFFFF0000 passes, 0xFF00FF00 has a gap
  // and is refused, and so is 0, which has no ones. The all-ones mask is a run of 32 and passes.
  // For the address, 0 and 0xFFFFFFFF are refused.
  const Case cases[] = {
      {"address, mask and gateway",
       [](signet::NodeNetworkBlock& n) {
         n.ipv4Address = ip("10.0.1.7").value();
         n.ipv4Netmask = 0xFFFF0000;
         n.ipv4Gateway = ip("10.0.0.1").value();
       },
       true},
      {"another MAC", [](signet::NodeNetworkBlock& n) { n.macAddress[5] = 6; }, false},
      {"DHCP", [](signet::NodeNetworkBlock& n) { n.ipv4Mode = 1; }, false},
      {"address 0", [](signet::NodeNetworkBlock& n) { n.ipv4Address = 0; }, false},
      {"broadcast", [](signet::NodeNetworkBlock& n) { n.ipv4Address = 0xFFFFFFFF; }, false},
      {"mask 0", [](signet::NodeNetworkBlock& n) { n.ipv4Netmask = 0; }, false},
      {"mask 255.0.255.0", [](signet::NodeNetworkBlock& n) { n.ipv4Netmask = 0xFF00FF00; }, false},
      {"all-ones mask", [](signet::NodeNetworkBlock& n) { n.ipv4Netmask = 0xFFFFFFFF; }, true},
      {"IPv6 prefix", [](signet::NodeNetworkBlock& n) { n.ipv6PrefixLength = 48; }, false},
      {"IPv6 address", [](signet::NodeNetworkBlock& n) { n.ipv6Address[0] = 0xFE; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that no change carries over to the next one.
    signet::NodeNetworkBlock wanted = own;
    c.change(wanted);
    EXPECT_EQ(signetNetworkChangeAllowed(own, wanted), c.allowed);
  }
}

TEST(ResponderSignet, TheNodeCarriesTheLinksIpv6Settings) {
  SignetDevice device;
  // The link holds these settings as text and the node holds bytes in network order, so "fd00::5"
  // has 0xFD in byte 0 and 5 in byte 15.
  device.link->ipv6Address = "fd00::5";
  device.link->ipv6PrefixLength = "64";
  device.link->ipv6Gateway = "not an address";
  ASSERT_TRUE(device.start(device.signetConfig("open"))) << device.errors.str();
  const signet::NodeNetworkBlock& network = device.app->signetNode()->rootData().network;
  EXPECT_EQ(network.ipv6Address[0], 0xFD);
  EXPECT_EQ(network.ipv6Address[15], 0x05);
  EXPECT_EQ(network.ipv6PrefixLength, 64);
  // Gateway text that doesn't parse leaves the address all zero and does not stop the start.
  EXPECT_EQ(network.ipv6Gateway, signet::Ipv6AddressBytes{});
  EXPECT_EQ(network.ipv4Address, ip("10.0.0.5").value());
}

// Hands levels to the application directly, without a datagram. Two places have to agree after
// each call: the levels the application remembers and the foldback in the node's endpoint data.
TEST(ResponderSignet, LevelsAreKeptOnlyWhileTheEndpointReceives) {
  SignetDevice device;
  ASSERT_TRUE(device.start(device.signetConfig("open"))) << device.errors.str();
  const std::vector<uint8_t> levels = {1, 2, 3};
  device.app->onSignetLevels(3, levels);
  EXPECT_EQ(device.app->lastSignetLevels(), levels);
  EXPECT_EQ(device.app->signetNode()->endpointData().levelFoldback, levels);
  device.app->onSignetLevels(3, {});
  EXPECT_EQ(device.app->lastSignetLevels(), std::nullopt);
  // Stored again on purpose, so that the next call has something to clear; otherwise the empty
  // result would prove nothing.
  device.app->onSignetLevels(3, levels);
  device.app->signetNode()->mutableEndpointData().direction = 0x06;  // low bits 10
  device.app->onSignetLevels(3, levels);
  EXPECT_EQ(device.app->lastSignetLevels(), std::nullopt);
  EXPECT_FALSE(device.app->signetNode()->endpointData().levelFoldback.has_value());
}

// `rdmRequest` leaves the start code off for ArtRdm, but the node's RDM handler takes the whole
// frame. The vector is passed by value, so the caller's bytes stay as they are.
std::vector<uint8_t> withStartCode(std::vector<uint8_t> rdm) {
  rdm.insert(rdm.begin(), 0xCC);
  return rdm;
}

// A SET is answered at once with an ACK_TIMER, and the real answer follows when the delay is over.
// Nobody asks for it a second time: the node sends it to the node group by itself, which is what
// the last part checks.
TEST(ResponderSignet, ADelayedAnswerIsFollowedAndForwardedThroughTheNode) {
  SignetDevice device;
  ResponderConfig config = device.signetConfig("open");
  // Delays the answer for parameter 0x0082 by 1500 ms.
  config.queuedMessageDelays.push_back({0x0082, 1500});
  ASSERT_TRUE(device.start(std::move(config))) << device.errors.str();
  // The reference points into the application and is valid until the device is started again or
  // destroyed.
  signet::NodeReceiver& node = *device.app->signetNode();
  const RdmUid root = device.app->rdmDevices().localUid();
  // The endpoint lists the root device only, and refuses the network SETs.
  ASSERT_TRUE(node.hooks().tableProvider);
  EXPECT_EQ(node.hooks().tableProvider(1, true).size(), 1u);
  EXPECT_TRUE(node.hooks().tableProvider(2, true).empty());
  const std::vector<uint8_t> nack =
      node.hooks().rdmHandler(withStartCode(rdmRequest(root, 0x30, 0x0706, {10, 0, 0, 9})), 1);
  // 24 bytes up to the parameter data, two bytes of NACK reason and two of checksum. With the
  // start code at index 0, the response type is at 16 and the low byte of the reason at 25.
  ASSERT_EQ(nack.size(), 28u);
  EXPECT_EQ(nack[16], 2);  // NACK_REASON
  EXPECT_EQ(nack[25], 4);  // write protect
  // The same GET that endpoint 1 could take gets nothing at endpoint 2, which has no devices in
  // its table either.
  EXPECT_TRUE(node.hooks().rdmHandler(withStartCode(rdmRequest(root, 0x20, 0x0060)), 2).empty());

  device.advance(1'100'000);  // the announce goes out
  // Throws the announce away, so that a later empty list really means that the follow-up has not
  // been sent.
  device.takeSignet();
  const std::vector<uint8_t> label = {'S', 't', 'a', 'g', 'e'};
  const std::vector<uint8_t> timer =
      node.hooks().rdmHandler(withStartCode(rdmRequest(root, 0x30, 0x0082, label)), 1);
  ASSERT_GE(timer.size(), 26u);
  EXPECT_EQ(timer[16], 1);  // ACK_TIMER
  // ACK_TIMER counts in tenths of a second: 1500 ms / 100 = 15, held in two bytes with the high
  // one first.
  EXPECT_EQ(timer[24] << 8 | timer[25], 15);
  // The waiting answer takes the one free entry, which comes back after it is sent. Until then
  // another request to this endpoint gets an empty result.
  EXPECT_EQ(node.endpointData().rdmQueue.freeEntries, 0);
  EXPECT_TRUE(node.hooks().rdmHandler(withStartCode(rdmRequest(root, 0x20, 0x0060)), 1).empty());
  // 1.4 s is still short of the 1.5 s delay; the 200 ms that follow bring it to 1.6 s.
  device.advance(1'400'000);
  EXPECT_TRUE(device.takeSignet().empty());
  device.advance(200'000);
  EXPECT_EQ(node.endpointData().rdmQueue.freeEntries, 1);
  const std::vector<fakes::SentPacket> sent = device.takeSignet();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kNodeGroup);
  const std::optional<signet::ParsedPacket> packet = signet::parsePacket(sent[0].data);
  ASSERT_TRUE(packet);
  // Looked up by its id, since the packet may carry other TLVs around the reply.
  const auto reply = std::find_if(packet->tlvs.begin(), packet->tlvs.end(),
                                  [](const signet::Tlv& t) { return t.tid == 0x0302; });
  ASSERT_NE(reply, packet->tlvs.end());
  // Index 20 is the command class when the start code is at 0, so the TLV holds the frame
  // including its start code.
  EXPECT_EQ(reply->value[20], 0x31);  // the SET response
}

}  // namespace
