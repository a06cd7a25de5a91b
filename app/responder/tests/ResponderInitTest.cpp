// Initialisation past the link: the listener check, Art-Net ports and their bind indexes,
// the root interface record and disabled PIDs, downstream UIDs, the port-conflict banner,
// and the network requesters with the IP request file.

#include <gtest/gtest.h>

#include <fstream>

#include "CapturedLogLines.h"
#include "RdmParameterId.h"
#include "ResponderTestDevice.h"

namespace {

using namespace responder_test;
using namespace rdm;
using nlohmann::json;


// The stream buffer is copied in one go. A file that is missing or cannot be opened gives an empty
// string, not an error, so a test that needs the file to be present has to compare the text.
std::string initFileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The record is copied out while the table's lock is held, so the caller may read or change its
// copy freely without touching the device. The result of `findValue(1)` is dereferenced unchecked:
// call this after a successful start, when interface 1 is in the local device's table.
E137_2::Interface rootInterface(ResponderApp& app) {
  return app.rdmDevices().withLock(
      [&] { return *app.rdmDevices().getLocalDevice()->interfaces.findValue(1); });
}

TEST(ResponderInit, ListenersOnOneAddressAndPortFailWithoutBeingStarted) {
  const char* message =
      "web and Tolvex HTTP listeners cannot use the same bind_address/port combination\n";
  // The loader refuses such a configuration too; a device given one still must not start.
  struct Row {
    bool pinned;
    bool webEnabled;
    std::string webAddress;
    std::string tolvexAddress;
    uint16_t tolvexPort;
    bool ok;
  };
  for (const Row& row :
       {Row{false, true, "127.0.0.1", "0.0.0.0", 8080, false},
        // A pinned interface turns the web wildcard into its address.
        Row{true, true, "0.0.0.0", "10.0.0.5", 8080, false},
        Row{false, true, "127.0.0.1", "10.0.0.5", 8080, true},
        Row{false, true, "127.0.0.1", "0.0.0.0", 8081, true},
        Row{false, false, "127.0.0.1", "0.0.0.0", 8080, true}}) {
    // Each row gets a new device because `start` takes the config by move and the error text is
    // compared as a whole. Text left by an earlier refused row would break the comparison.
    TestDevice device;
    ResponderConfig config = device.baseConfig();
    if (row.pinned) config.networkInterface.name = "eth0";
    config.web.enabled = row.webEnabled;
    config.web.bindAddress = row.webAddress;
    config.web.port = 8080;
    config.tolvex.enabled = true;
    config.tolvex.bindAddress = row.tolvexAddress;
    config.tolvex.httpPort = row.tolvexPort;
    EXPECT_EQ(device.start(std::move(config)), row.ok)
        << row.tolvexAddress << ":" << row.tolvexPort;
    if (!row.ok) {
      // The whole error stream is compared, so a refused start may write this one line and nothing
      // more.
      EXPECT_EQ(device.errors.str(), message);
    }
  }
}

TEST(ResponderInit, ARefusedPortUsesUpItsBindIndex) {
  TestDevice device;
  ResponderConfig config = device.baseConfig();
  // Ten default ports are two more than the node accepts here: the first eight are added, and the
  // ninth and tenth are refused.
  config.artNet.ports.assign(10, ResponderConfig::ArtNetPort{});
  mx::test::CapturedLogLines log;
  ASSERT_TRUE(device.start(std::move(config)));
  // The index in the message advances even when a port is refused. If a refusal left the index
  // free, the tenth port would be reported as 9 again and both counts would be wrong.
  EXPECT_EQ(log.linesWith("Art-Net: failed to add port bindIndex=9").size(), 1u);
  EXPECT_EQ(log.linesWith("Art-Net: failed to add port bindIndex=10").size(), 1u);
  device.receive(artPoll());
  // Poll replies are not expected at once, so the clock moves on 600,000 microseconds before they
  // are collected. One reply comes back for each of the eight accepted ports.
  device.advance(600'000);
  EXPECT_EQ(device.takeSent(artnet::OP_POLL_REPLY).size(), 8u);
}

TEST(ResponderInit, TheRootDeviceGetsItsInterfaceRecordAndLosesItsDisabledPids) {
  TestDevice device;
  // The gateway has to be on the link before the start, because initialisation copies it into the
  // record's default route, which is compared below.
  device.link->gateway = ip("10.0.0.1");
  ASSERT_TRUE(device.start({{"device", {{"rdm", {{"disabled_pids", {"DEVICE_LABEL"}}}}}}}));
  const E137_2::Interface interface = rootInterface(*device.app);
  EXPECT_STREQ(interface.label.data(), "eth0");
  EXPECT_EQ(interface.hardwareType, 6);
  EXPECT_EQ(interface.prefixLength, 24);
  EXPECT_EQ(interface.ipv4Address, ip("10.0.0.5").value());
  EXPECT_EQ(interface.defaultRoute, ip("10.0.0.1").value());
  EXPECT_EQ(interface.macAddress, device.link->getMac().bytes());

  const RdmUid root = device.rootUid();
  // A disabled PID has to disappear in two places: a direct GET gets a NACK, and the list of
  // supported parameters leaves it out. Checking one alone would miss a device that hides the PID
  // but still serves it.
  const auto label = device.rdm(rdmRequest(root, GET_COMMAND, DEVICE_LABEL));
  ASSERT_EQ(label.size(), 1u);
  EXPECT_EQ(frameOf(label[0]).responseType(), RESPONSE_TYPE_NACK_REASON);
  const auto supported = device.rdm(rdmRequest(root, GET_COMMAND, SUPPORTED_PARAMETERS));
  ASSERT_EQ(supported.size(), 1u);
  const RdmFrame list = frameOf(supported[0]);
  // An empty list would let the loop below pass without comparing anything.
  ASSERT_GT(list.parameterDataLength(), 0);
  // The list is a run of two-byte PIDs, so the offset moves 0, 2, 4 and so on. The `i + 1` bound
  // keeps the read inside the data even if the length were odd.
  for (size_t i = 0; i + 1 < list.parameterDataLength(); i += 2) {
    EXPECT_NE(readRdmUint16(list.parameterData(), i), DEVICE_LABEL);
  }
}

TEST(ResponderInit, ADuplicateDownstreamUidIsSimulatedButMappedOnce) {
  TestDevice device;
  // The loader refuses such a configuration; a device given one still runs.
  ResponderConfig config = device.baseConfig();
  const RdmUid seven(0x7FF0, 7), eight(0x7FF0, 8);
  // Each fixture is a copy of the config's own device entry with another UID. The lambda refers to
  // `config`, so it must be called before the config is moved into `start`.
  auto fixture = [&](const RdmUid& uid) {
    ResponderConfig::RdmDevice entry = config.rdmDevice;
    entry.uid = uid;
    return entry;
  };
  config.artNet.ports.assign(2, ResponderConfig::ArtNetPort{});
  config.artNet.ports[0].universe = 1;
  config.artNet.ports[0].rdmDevices = {fixture(seven)};
  config.artNet.ports[1].universe = 2;
  config.artNet.ports[1].rdmDevices = {fixture(seven), fixture(eight)};
  ASSERT_TRUE(device.start(std::move(config))) << device.errors.str();
  // The first list keeps one entry per configured fixture, in port order, duplicates included. The
  // second keeps the first appearance of a UID, so 7 stays with port 1 and port 2 contributes just
  // 8.
  EXPECT_EQ(device.app->downstreamUids(), (std::vector<RdmUid>{seven, seven, eight}));
  EXPECT_EQ(device.app->mappedDownstreamUids(), (std::vector<RdmUid>{seven, eight}));
  EXPECT_EQ(device.app->artNetNode()->gateway().todSize(), 3u);  // root, 7 on port 1, 8

  // Packets already sent during the start are thrown away, so the packets counted below come from
  // the request.
  device.takeSent();
  device.receive(artTodRequest(0, {1}));
  device.advance(1);
  const auto packets = device.takeSent(artnet::OP_TOD_DATA);
  ASSERT_EQ(packets.size(), 2u);
  // Byte 27 of an ArtTodData packet holds the number of UIDs it carries. The two packets add up to
  // 2 + 1 = 3, the same as the gateway's table size above.
  EXPECT_EQ(packets[0][27], 2);  // port 1: root and 7
  EXPECT_EQ(packets[1][27], 1);  // port 2: only 8
}

TEST(ResponderInit, PortsSharedWithAnotherProgramGetOneBannerAndLaterReportsTheirOwn) {
  // The device is given a pointer to the factory, so the factory is declared first and is
  // therefore destroyed last.
  SharedPortFactory factory;
  TestDevice device(&factory);
  mx::test::CapturedLogLines log;
  ASSERT_TRUE(device.start());
  // A banner is framed by two such rows of 69 signs, so counting the rows counts the banners: 2
  // rows are one banner, 6 rows are three.
  const std::string rule(69, '=');
  EXPECT_EQ(log.linesWith("WARNING: Port conflict detected for: Art-Net (port 6454)").size(), 1u);
  EXPECT_EQ(
      log.linesWith("supported and will cause unpredictable, silent discovery failures.").size(),
      1u);
  EXPECT_EQ(log.linesWith(rule).size(), 2u);

  // The first report for a port already named in the start-up banner is swallowed, and the row
  // count stays at 2. The next report for the same port prints its own banner.
  device.app->onPortSharingChanged(6454, true);  // the start-up banner stands for it
  EXPECT_EQ(log.linesWith(rule).size(), 2u);
  device.app->onPortSharingChanged(6454, true);
  // Later banners have no colon after "for", unlike the start-up one, so this search does not
  // count the start-up banner as well.
  EXPECT_EQ(log.linesWith("WARNING: Port conflict detected for Art-Net (port 6454)").size(), 1u);
  // No protocol name is known for port 9999, so the general wording is used. The start-up banner
  // did not name this port either, so its first report is printed at once.
  device.app->onPortSharingChanged(9999, true);
  EXPECT_EQ(
      log.linesWith("WARNING: Port conflict detected for network protocol (port 9999)").size(), 1u);
  EXPECT_EQ(log.linesWith(rule).size(), 6u);
  // A report with `false` logs a single line, with the port number turned into its protocol name.
  device.app->onPortSharingChanged(5569, false);
  EXPECT_EQ(log.linesWith("Port conflict cleared for LLRP (port 5569)").size(), 1u);
}

TEST(ResponderInit, NoBannerWithoutSharedPortsAndTheClosingLines) {
  TestDevice device;
  mx::test::CapturedLogLines log;
  // SigNet is switched off so that the closing line has to show both states, not a fixed text.
  ASSERT_TRUE(device.start({{"protocols", {{"signet", {{"enabled", false}}}}}}));
  EXPECT_TRUE(log.linesWith("Port conflict").empty());
  EXPECT_EQ(log.linesWith("Tamsel listening on all interfaces; advertising 10.0.0.5 (mask "
                          "255.255.255.0)")
                .size(),
            1u);
  EXPECT_EQ(log.linesWith("Art-Net enabled, LLRP enabled, RDM enabled, SigNet disabled").size(),
            1u);
}

// Every requester writes the request file first; a write that fails stops the change.
TEST(ResponderInit, ARefusedRequestFileStopsEveryRequester) {
  TestDevice device;
  // With this setting the request file cannot be written, so each requester below meets the same
  // failure at its first step.
  ASSERT_TRUE(device.start({{"integration", {{"ip_request_file_path", ""}}}}));
  ResponderApp& app = *device.app;
  const IPv4 wanted = ip("10.0.7.20"), mask = ip("255.255.0.0");

  EXPECT_FALSE(app.requestTolvexNetworkSave(wanted, mask));
  // The save request may hand work to the device thread, so a tick runs before the link is
  // checked. A change queued in spite of the refusal would show up there.
  device.advance(1);
  EXPECT_FALSE(app.requestSignetNetworkChange(wanted, mask, ip("10.0.0.1")));
  EXPECT_EQ(device.link->getIp(), ip("10.0.0.5"));

  E137_2::Interface requested = rootInterface(app);
  requested.ipv4Address = wanted.value();
  requested.prefixLength = 16;
  EXPECT_FALSE(app.applyRdmInterfaceConfiguration(1, requested));
  // The result of this call is not looked at here, so the refusal is read from its effects: the
  // node's record and the interface record both keep 10.0.0.5.
  app.applyRdmInterfaceNetworkConfig(1, requested);
  EXPECT_EQ(app.artNetDevices()->localDevice().network.ip, ip("10.0.0.5"));
  EXPECT_EQ(rootInterface(app).ipv4Address, ip("10.0.0.5").value());

  // Over RDM the refusal is a hardware fault.
  const std::vector<uint8_t> interfaceOne = {0, 0, 0, 1};
  const auto nack = device.rdm(
      rdmRequest(device.rootUid(), SET_COMMAND, INTERFACE_APPLY_CONFIGURATION, interfaceOne));
  ASSERT_EQ(nack.size(), 1u);
  EXPECT_EQ(frameOf(nack[0]).responseType(), RESPONSE_TYPE_NACK_REASON);
  // A NACK carries its reason as the first two bytes of the parameter data.
  EXPECT_EQ(readRdmUint16(frameOf(nack[0]).bytes, RDM_OFFSET_PARAMETER_DATA), NR_HARDWARE_FAULT);
}

TEST(ResponderInit, RequestersThatWriteTheFileChangeTheOneNodeRecord) {
  TestDevice device;
  // This setting is what lets the request reach the link itself; the link's address is checked
  // further down.
  ASSERT_TRUE(device.start({{"integration", {{"apply_ip_to_link", true}}}}));
  ResponderApp& app = *device.app;

  // From another thread: taken on the device thread at its next tick.
  ASSERT_TRUE(app.requestTolvexNetworkSave(ip("10.0.7.20"), ip("255.255.0.0")));
  EXPECT_EQ(initFileText(device.folder / "ip"), "10.0.7.20\n255.255.0.0\n");
  EXPECT_EQ(app.artNetDevices()->localDevice().network.ip, ip("10.0.0.5"));
  device.advance(1);
  // The new address has to be visible to controllers too, so it is read from a real poll reply and
  // not from the record alone.
  device.receive(artPoll());
  device.advance(600'000);
  const auto replies = device.takeSent(artnet::OP_POLL_REPLY);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(ArtPollReplyMembers::fromBytes(replies[0]).ip(), ip("10.0.7.20"));
  EXPECT_EQ(app.artNetDevices()->localDevice().network.broadcast, ip("10.0.255.255"));
  EXPECT_EQ(rootInterface(app).prefixLength, 16);
  EXPECT_EQ(device.link->getIp(), ip("10.0.7.20"));

  // The DHCP mode alone writes no request but is taken.
  E137_2::Interface dhcp = rootInterface(app);
  dhcp.dhcp = 1;
  // The file from the first request is removed, so its absence after the calls below proves that
  // none of them wrote it again.
  std::filesystem::remove(device.folder / "ip");
  app.applyRdmInterfaceNetworkConfig(1, dhcp);
  EXPECT_FALSE(std::filesystem::exists(device.folder / "ip"));
  EXPECT_TRUE(app.artNetDevices()->localDevice().network.dhcp);
  EXPECT_EQ(rootInterface(app).dhcp, 1);

  mx::test::CapturedLogLines log;
  E137_2::Interface wide = rootInterface(app);
  // An IPv4 prefix runs from 0 to 32, so 33 is the first value past the range. It is refused and
  // logged before any file is written.
  wide.prefixLength = 33;
  EXPECT_FALSE(app.applyRdmInterfaceConfiguration(1, wide));
  EXPECT_EQ(log.linesWith("RDM apply: invalid subnet prefix bits 33").size(), 1u);
  app.applyRdmInterfaceNetworkConfig(2, rootInterface(app));  // only interface 1 is ours
  EXPECT_FALSE(std::filesystem::exists(device.folder / "ip"));
}

}  // namespace

namespace {

TEST(ResponderInit, TheConfiguredFilesBecomeTheFileTransferTable) {
  TestDevice device;
  // The temporary stream closes at the end of this statement, so all 1000 bytes are on disk before
  // the start reads the file's size.
  std::ofstream(device.folder / "image.bin") << std::string(1000, 'x');
  json ftc = json::parse(R"({"timing": {"upload_block_size": 100}, "files": [
      {"file_id": 3, "path": "image.bin", "description": "Image", "suffix": "img"},
      {"file_id": 4, "path": "missing.bin", "writable": false, "download_key_required": true,
       "download_key": "secret"}]})");
  // The folder is known only at run time, so it is added after parsing. The relative paths in the
  // list are resolved against it, which is how `image.bin` is found.
  ftc["directory"] = device.folder.string();
  ASSERT_TRUE(device.start({{"protocols", {{"rdm", {{"ftc", ftc}}}}}})) << device.errors.str();
  RdmDeviceInfoManager& table = device.app->rdmDevices();
  // Just the two members compared below are copied under the lock, and the assertions then run on
  // the copy with the lock released.
  const FtcResponderState ftcState = table.withLock([&] {
    FtcResponderState copy;
    copy.files = table.getLocalDevice()->ftc.files;
    copy.timing = table.getLocalDevice()->ftc.timing;
    return copy;
  });
  ASSERT_EQ(ftcState.files.size(), 2u);
  EXPECT_EQ(ftcState.timing.uploadBlockSize, 100);
  EXPECT_EQ(ftcState.files[0].fileId, 3);
  EXPECT_EQ(ftcState.files[0].downloadSize, 1000u);
  EXPECT_EQ(ftcState.files[0].capabilities, 0x80003Fu);
  EXPECT_STREQ(ftcState.files[0].suffix.data(), "img");
  // A configured file that does not exist keeps its place in the table with size 0 and does not
  // stop the start.
  EXPECT_EQ(ftcState.files[1].downloadSize, 0u);
  EXPECT_EQ(ftcState.files[1].capabilities, 0x800072u);
  // The table stores the key's length next to it; the configured text has six characters.
  EXPECT_EQ(ftcState.files[1].downloadKeyLength, 6);

  const std::array<uint8_t, 16> key{};
  // The permission check reads live device state, so it runs under the lock too. Three calls vary
  // one thing at a time: file 3 with 10 is allowed, file 4 is refused as not writable, and file 3
  // with 0 is refused.
  const bool writable =
      table.withLock([&] { return table.getLocalDevice()->ftc.uploadPermission(3, 10, 0, key); });
  const bool readOnly =
      table.withLock([&] { return table.getLocalDevice()->ftc.uploadPermission(4, 10, 0, key); });
  const bool empty =
      table.withLock([&] { return table.getLocalDevice()->ftc.uploadPermission(3, 0, 0, key); });
  EXPECT_TRUE(writable);
  EXPECT_FALSE(readOnly);
  EXPECT_FALSE(empty);
}

}  // namespace

namespace {

// Records which links init enables.
class RecordingLinks : public fakes::FakeLinkManager {
 public:
  // The call is noted in order and reported as successful, but the fake link itself is left
  // unchanged.
  bool setLinkEnabled(const OVNetworkLinkInterface* link, bool enabled) override {
    calls.emplace_back(link, enabled);
    return true;
  }
  std::vector<std::pair<const OVNetworkLinkInterface*, bool>> calls;
};

TEST(ResponderInit, APinnedInterfaceWithPerLinkSocketsDisablesTheOtherLinks) {
  struct Row {
    const char* name;
    uint32_t socketMode;
    size_t calls;
  };
  // Links are switched only when an interface is pinned and the socket mode is 0. The second row
  // keeps the pin but uses mode 2, the third keeps mode 0 but pins nothing, and neither makes a
  // call.
  for (const Row& row : {Row{"eth1", 0, 2}, Row{"eth1", 2, 0}, Row{"", 0, 0}}) {
    // The platform holds plain pointers to the links and the socket factory, so both are declared
    // before the app and outlive it.
    RecordingLinks links;
    OVX86NetworkLink& eth0 = links.addLink("eth0", ip("10.0.0.5"), ip("255.255.255.0"));
    OVX86NetworkLink& eth1 = links.addLink("eth1", ip("10.1.0.5"), ip("255.255.255.0"));
    fakes::FakeUdpSocketFactory sockets;
    ResponderConfig config = configFrom({{"protocols", {{"artnet", {{"enabled", false}}}}},
                                         {"integration", {{"ip_request_file_path", ""}}}});
    config.networkInterface.name = row.name;
    ResponderPlatform platform;
    platform.networkLinkManager = &links;
    platform.udpFactory = &sockets;
    platform.socketMode = row.socketMode;
    ResponderApp app(std::move(config), platform);
    std::ostringstream errors;
    ASSERT_TRUE(app.init(errors)) << errors.str();
    // This check must stop the test when it fails, because the entries are indexed below.
    ASSERT_EQ(links.calls.size(), row.calls) << row.name << " mode " << row.socketMode;
    if (row.calls == 2) {
      EXPECT_EQ(app.networkLink(), &eth1);
      // The order counts as well as the content: the other link is switched off first, then the
      // pinned one is switched on.
      EXPECT_EQ(links.calls[0], std::make_pair<const OVNetworkLinkInterface*>(&eth0, false));
      EXPECT_EQ(links.calls[1], std::make_pair<const OVNetworkLinkInterface*>(&eth1, true));
    }
  }
}

}  // namespace
