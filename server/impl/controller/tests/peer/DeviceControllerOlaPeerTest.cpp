// The device controller as the runtime builds it, over a live controller core, against olad's
// dummy moving light and olad's node in a second namespace, and against the python3 Art-Net
// node: each request ends in commands.log, read back by python3's json, and ola_rdm_get shows
// what the RDM writes changed.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ArtNetNodePeer.h"
#include "CapturedLogLines.h"
#include "DeviceControllerRig.h"
#include "OlaPeer.h"
#include "UnifiedDevice.h"

namespace {

using namespace std::chrono_literals;
using mx::test::AuditLine;
using mx::test::DeviceControllerRig;
using mx::test::findMovingLight;
using mx::test::trimmedOutput;

// The UID must be zero so that a device with an RDM UID at the same address, such as a fixture
// behind the node, is not taken for the node itself.
bool isArtNetNodeAt(UnifiedDevice& device, IPv4 ip) {
  return device.hasProtocol(UnifiedDevice::Protocol::ARTNET) && device.getId().getIp() == ip &&
         device.getId().getRdmUid().isZero();
}

// Sends four requests in turn and waits for each one's log line before the next, so every check
// against olad sees a finished write.
TEST(DeviceControllerOlaPeerTest, RdmWritesIdentifyAndALongNameOladIgnores) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("ola_rdm_get");
  MX_SKIP_WITHOUT_PROGRAM("python3");
  DeviceControllerRig rig("dc", 81);
  mx::test::OlaPeer ola(rig.peer());
  // Both devices are patched to the 1 that the rdmGet calls below also pass, so RDM arriving at
  // olad's Art-Net input can reach the dummy responders.
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  // Asks olad itself before our controller starts, so the UID to look for does not depend on the
  // discovery under test.
  const std::optional<RdmUid> light = findMovingLight(ola);
  ASSERT_TRUE(light) << ola.log();
  const std::string uidText = StringFunctions::rdmUidToString(*light);
  mx::test::CapturedLogLines logs;
  rig.start();

  const std::optional<std::string> lightId =
      rig.waitForDevice([&](UnifiedDevice& d) { return d.getId().getRdmUid() == *light; }, 30s);
  ASSERT_TRUE(lightId) << ola.log();
  ResolvedDevice fixture;
  // The device can be listed before its RDM info and ArtRdm route are known. Each try resolves it
  // afresh, and the last result is the one the writes use.
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        fixture = rig.device->resolveDevice(*lightId);
        return fixture.hasRdmInfo() && fixture.hasArtRdmRoute;
      },
      30s));

  // RDM label and start address go out as ArtRdm and succeed after our GET.
  const CommandResult label =
      rig.device->setDeviceLabel(fixture, "Marlix controller", std::string("peer-label"));
  // An accepted command returns its request id, not its outcome; success or failure shows up later
  // in commands.log.
  ASSERT_EQ(commandResultText(label), "peer-label");
  std::optional<AuditLine> line = rig.waitForRequest("peer-label", 15s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->result, "succeeded") << line->errorMessage;
  EXPECT_EQ(line->property, "rdmDeviceLabel");
  // Reads the label back through olad, so the check does not rest on our own log alone.
  EXPECT_EQ(trimmedOutput(ola.rdmGet(1, uidText, "device_label").output), "Marlix controller");

  const CommandResult address = rig.device->setDmxStartAddress(fixture, 37);
  ASSERT_TRUE(address.has_value()) << commandResultText(address);
  // No request id was passed, so the returned text is the only way to find this request in the
  // log, here and in the count at the end.
  const std::string addressId = commandResultText(address);
  line = rig.waitForRequest(addressId, 15s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->result, "succeeded") << line->errorMessage;
  EXPECT_EQ(line->property, "dmxAddress");
  const std::string shown = ola.rdmGet(1, uidText, "dmx_start_address").output;
  EXPECT_NE(shown.find("37"), std::string::npos) << shown;

  // Identify of the fixture tries RDM over Art-Net first, and that way works.
  fixture = rig.device->resolveDevice(*lightId);
  ASSERT_EQ(commandResultText(rig.device->identify(fixture, 1, std::string("peer-identify"))),
            "peer-identify");
  const std::vector<std::string> routing =
      logs.linesWith("Identify routing for device " + *lightId + ": requestedState=1");
  // Stops the test unless there is exactly one line, which also keeps routing[0] valid.
  ASSERT_EQ(routing.size(), 1u) << ::testing::PrintToString(routing);
  // The opening bracket in the search text pins RDM_ART_RDM to the first place among the
  // candidates.
  EXPECT_NE(routing[0].find("candidates=[RDM_ART_RDM"), std::string::npos) << routing[0];
  line = rig.waitForRequest("peer-identify", 15s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->result, "succeeded") << line->errorMessage;
  EXPECT_EQ(line->property, "identify");
  EXPECT_EQ(trimmedOutput(ola.rdmGet(1, uidText, "identify_device").output),
            "Identify State: true");

  // olad ignores ArtAddress: its replies keep the old name, and the third one ends the run.
  const IPv4 oladIp = IPv4::fromOctets(10, 72, 81, 2);
  const std::optional<std::string> nodeId =
      rig.waitForDevice([&](UnifiedDevice& d) { return isArtNetNodeAt(d, oladIp); }, 10s);
  ASSERT_TRUE(nodeId);
  const ResolvedDevice node = rig.device->resolveDevice(*nodeId);
  ASSERT_NE(node.artNetNode, nullptr);
  ASSERT_EQ(commandResultText(
                rig.device->setLongName(node, "Marlix long name", std::string("peer-long"))),
            "peer-long");
  // Waits longer than for the RDM requests, because the failure is only known after several
  // replies.
  line = rig.waitForRequest("peer-long", 40s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->result, "failed");
  EXPECT_EQ(line->errorMessage, "Name did not change; Max length might have been exceeded");
  EXPECT_EQ(line->property, "artnetLongName");

  // One line per request.
  size_t lines = 0;
  // Counts peer-label, peer-identify, peer-long and the address request by its own id, which makes
  // 4. waitForRequest keeps the last matching line and would not notice a request logged twice.
  for (const AuditLine& entry : rig.auditLines())
    if (entry.requestId.starts_with("peer-") || entry.requestId == addressId) ++lines;
  EXPECT_EQ(lines, 4u);
}

// The counterpart to olad's refusal: this node starts with "Old long name" and applies the
// ArtAddress, so the same command must end as succeeded.
TEST(DeviceControllerOlaPeerTest, LongNameOfThePythonNodeIsTakenAndReported) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  DeviceControllerRig rig("dn", 82);
  mx::test::ArtNetNodePeer python(rig.peer(), {.ip = rig.peerIp(), .longName = "Old long name"});
  rig.start();
  const IPv4 nodeIp = IPv4::fromOctets(10, 72, 82, 2);
  const std::optional<std::string> nodeId =
      rig.waitForDevice([&](UnifiedDevice& d) { return isArtNetNodeAt(d, nodeIp); }, 20s);
  ASSERT_TRUE(nodeId) << python.output();
  ResolvedDevice node;
  // Being listed does not guarantee that the resolved device already has its artNetNode, so it is
  // resolved again until the pointer is set.
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        node = rig.device->resolveDevice(*nodeId);
        return node.artNetNode != nullptr;
      },
      10s));
  ASSERT_EQ(commandResultText(rig.device->setLongName(node, "Marlix renamed node",
                                                      std::string("peer-python-long"))),
            "peer-python-long");
  const std::optional<AuditLine> line = rig.waitForRequest("peer-python-long", 30s);
  ASSERT_TRUE(line) << python.output();
  EXPECT_EQ(line->result, "succeeded") << line->errorMessage;
  EXPECT_EQ(line->property, "artnetLongName");
  // Shows that the packet reached the node, besides what our log reports.
  EXPECT_TRUE(python.waitForEvent("\"event\": \"ArtAddress\"", 1000)) << python.output();
  // Its next ArtPollReply carries the name: our node table shows it.
  EXPECT_TRUE(mx::test::waitUntil(
      [&] {
        // Resolved anew on each try, and a missing node only means another try. The table lock is
        // held while the name is read, because the rig's tick thread keeps running the controller
        // meanwhile.
        const ResolvedDevice again = rig.device->resolveDevice(*nodeId);
        if (again.artNetNode == nullptr) return false;
        auto lock = rig.managers->artNetRemoteDeviceManager().lock();
        return again.artNetNode->longNameText() == "Marlix renamed node";
      },
      10s));
}

}  // namespace
