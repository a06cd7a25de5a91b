/*
 * Compares the manager's printed status with exact expected text. `store` fills a manager, the
 * tests link the devices through children or ports, and `printStatus` captures the log during the
 * print and sorts it into a summary, an inventory table, a port tree and a list of errors. The
 * reachable counts come from one walk over children and one over ports; both count visits, so a
 * device reached twice adds two. The root heads the tree but is left out of the inventory and the
 * total.
 */
#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "TestSupport.h"
#include "UnifiedDeviceManager.h"

namespace {

using mx::test::CapturedLogLines;
using testing_support::makeUuid;
using testing_support::NamedRecord;
using Protocol = UnifiedDevice::Protocol;
using Port = UnifiedDevice::PortInformation;

struct StatusOutput {
  std::string summary;
  std::string inventory;
  std::string topology;
  std::vector<std::string> errors;
};

StatusOutput printStatus(UnifiedDeviceManager& manager) {
  // Created just before the print, so lines logged while a test built its model do not mix with
  // the output.
  CapturedLogLines log;
  manager.printStatus();
  StatusOutput output;
  for (const auto& record : log.records()) {
    // The summary is recognised by the function that logged it, the two tables by how their text
    // begins. What is left counts only at error severity and is stored with its function's name;
    // other records are ignored.
    if (record.function == "OVLogging::LogBuilder::message") {
      output.summary = record.message;
    } else if (record.message.starts_with("Device inventory:")) {
      output.inventory = record.message;
    } else if (record.message.starts_with("Port topology:")) {
      output.topology = record.message;
    } else if (record.severity == OVLogging::Severity::error) {
      output.errors.push_back(record.function + ": " + record.message);
    }
  }
  return output;
}

// The numbers appear as quoted strings in the metadata, and the closing brace is part of the
// match, so an additional field at the end would fail the comparison.
std::string summaryMetadata(size_t total, size_t byChildren, size_t byPorts) {
  return "\"metadata\":{\"total\":\"" + std::to_string(total) + "\",\"reachableByChildren\":\"" +
         std::to_string(byChildren) + "\",\"reachableByPorts\":\"" + std::to_string(byPorts) +
         "\"}";
}

// The result of adding is ignored. If the UUID were already taken, the lookup would return the
// earlier device, so each test has to use distinct UUIDs.
UnifiedDevice* store(UnifiedDeviceManager& manager, uint8_t uuid, IPv4 ip = {}, RdmUid uid = {}) {
  manager.addDevice(UnifiedDevice(UnifiedDeviceId(makeUuid(uuid), ip, uid, zeroCid())));
  return manager.findByUuid(makeUuid(uuid));
}

TEST(UnifiedDeviceStatus, EmptyManager) {
  UnifiedDeviceManager manager;
  const StatusOutput output = printStatus(manager);
  EXPECT_NE(output.summary.find("\"fn\":\"UnifiedDeviceManager::printStatus@"), std::string::npos);
  EXPECT_NE(output.summary.find("\"message\":\"UnifiedDeviceManager status\""), std::string::npos);
  EXPECT_NE(output.summary.find(summaryMetadata(0, 0, 0)), std::string::npos) << output.summary;
  // An empty inventory still prints its header, with columns as wide as their titles.
  EXPECT_EQ(output.inventory,
            "Device inventory:\n"
            "  Name    IP    UUID    RDM UID    Protocols\n"
            "  ----    --    ----    -------    ---------");
  EXPECT_EQ(output.topology, "Port topology:\nUnknown []");
}

TEST(UnifiedDeviceStatus, NodeWithRdmDevicesAndAnLlrpTarget) {
  UnifiedDeviceManager manager;
  // `llrpInfo` gets no name, so its device is printed as "Unknown".
  NamedRecord nodeInfo("Node A"), dimmerInfo("Dimmer"), spotInfo("Spot"), llrpInfo;

  UnifiedDevice* node = store(manager, 0x0a, IPv4::fromOctets(10, 0, 0, 1), RdmUid(0x7a70, 0xff));
  UnifiedDevice* dimmer = store(manager, 0x0d, {}, RdmUid(0x7a70, 1));
  UnifiedDevice* spot = store(manager, 0x0e, {}, RdmUid(0x7a70, 2));
  UnifiedDevice* target = store(manager, 0x0f);
  node->addDevice(Protocol::ARTNET, &nodeInfo);
  dimmer->addDevice(Protocol::RDM, &dimmerInfo);
  spot->addDevice(Protocol::RDM, &spotInfo);
  target->addDevice(Protocol::LLRP, &llrpInfo);

  UnifiedDevice* root = manager.getRootDevice();
  ASSERT_TRUE(root->addChild(0, node));
  ASSERT_TRUE(root->addChild(1, target));
  // Both RDM devices hang on port 0 of the node. The tree then gives the port a line of its own
  // with the two below it, whereas a port with a single device shows both on one line.
  ASSERT_TRUE(node->addChild(0, dimmer));
  ASSERT_TRUE(node->addChild(0, spot));
  node->addPort(1, Port("In 1", false, Protocol::ARTNET, 1));
  // No stored device has UUID 0x55. The port is left out of the tree and produces the one expected
  // error, while the input port without a target is shown as empty.
  node->addPort(2, Port("Out 2", true, Protocol::ARTNET, 2,
                        UnifiedDeviceId(makeUuid(0x55), {}, {}, zeroCid()), &manager));

  const StatusOutput output = printStatus(manager);
  EXPECT_NE(output.summary.find(summaryMetadata(4, 4, 4)), std::string::npos) << output.summary;
  // Absent values print as a dash and UUIDs are cut to their first four bytes. The name column is
  // seven characters wide because "Unknown" is the longest name.
  EXPECT_EQ(output.inventory,
            "Device inventory:\n"
            "  Name       IP          UUID        RDM UID    Protocols\n"
            "  -------    --------    --------    -------    ---------\n"
            "  Node A     10.0.0.1    0a000000    7a70:ff    ARTNET\n"
            "  Dimmer     -           0d000000    7a70:1     RDM\n"
            "  Spot       -           0e000000    7a70:2     RDM\n"
            "  Unknown    -           0f000000    -          LLRP");
  EXPECT_EQ(output.topology,
            "Port topology:\n"
            "Unknown []\n"
            "|-- Port 0  Node A [IP: 10.0.0.1 | UUID: 0a000000]\n"
            "|   |-- Port 0\n"
            "|   |   |-- Dimmer [UUID: 0d000000]\n"
            "|   |   `-- Spot [UUID: 0e000000]\n"
            "|   `-- Port 1 [Empty]\n"
            "`-- Port 1  Unknown [UUID: 0f000000]");
  EXPECT_EQ(output.errors,
            std::vector<std::string>{"UnifiedDeviceManager::walkReachableDevicesByPorts: Could not "
                                     "find device for target UnifiedDeviceId{uuid=55000000}"});
}

TEST(UnifiedDeviceStatus, ACycleEndsTheWalks) {
  UnifiedDeviceManager manager;
  UnifiedDevice* x = store(manager, 1);
  UnifiedDevice* y = store(manager, 2);
  manager.getRootDevice()->addPort(0, Port("", true, Protocol::ARTNET, 0, x->getId(), &manager));
  x->addPort(0, Port("", true, Protocol::ARTNET, 0, y->getId(), &manager));
  y->addPort(0, Port("", true, Protocol::ARTNET, 0, x->getId(), &manager));

  const StatusOutput output = printStatus(manager);
  // The walk goes from the root to `x`, to `y` and back to `x`, which makes three visits for two
  // stored devices. The second visit to `x` is counted and printed but not followed further.
  EXPECT_NE(output.summary.find(summaryMetadata(2, 3, 3)), std::string::npos) << output.summary;
  EXPECT_EQ(output.topology,
            "Port topology:\n"
            "Unknown []\n"
            "`-- Port 0  Unknown [UUID: 01000000]\n"
            "    `-- Port 0  Unknown [UUID: 02000000]\n"
            "        `-- Port 0  Unknown [UUID: 01000000]");
}

// A device reached through two ports counts once per port and shows its subtree under each.
TEST(UnifiedDeviceStatus, ADeviceUnderTwoPortsCountsAndPrintsUnderEach) {
  UnifiedDeviceManager manager;
  UnifiedDevice* a = store(manager, 0x0a);
  UnifiedDevice* c = store(manager, 0x0c);
  UnifiedDevice* root = manager.getRootDevice();
  root->addPort(0, Port("", true, Protocol::ARTNET, 0, a->getId(), &manager));
  root->addPort(1, Port("", true, Protocol::ARTNET, 1, a->getId(), &manager));
  a->addPort(0, Port("", true, Protocol::ARTNET, 0, c->getId(), &manager));

  const StatusOutput output = printStatus(manager);
  // The visits are a, c, a, c: four for two stored devices. A repeated device ends a walk only
  // when it lies on its own path, as in the cycle above; under a separate port it is followed
  // again.
  EXPECT_NE(output.summary.find(summaryMetadata(2, 4, 4)), std::string::npos) << output.summary;
  EXPECT_EQ(output.topology,
            "Port topology:\n"
            "Unknown []\n"
            "|-- Port 0  Unknown [UUID: 0a000000]\n"
            "|   `-- Port 0  Unknown [UUID: 0c000000]\n"
            "`-- Port 1  Unknown [UUID: 0a000000]\n"
            "    `-- Port 0  Unknown [UUID: 0c000000]");
  EXPECT_TRUE(output.errors.empty());
}

}  // namespace
