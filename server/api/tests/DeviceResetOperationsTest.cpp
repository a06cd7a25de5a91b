#include <gtest/gtest.h>

#include "DeviceOperationRows.h"

namespace {

using mx::test::ApiWorld;
using mx::test::Links;
using namespace mx::test::rows;

TEST(DeviceOperations, FactoryResetAndReboot) {
  const Links rdmNode = kArtNetRdm;
  const Links tolvexRdm = with([](Links& l) { l.tolvex = l.rdm = true; });
  const CommandResult unsupported = failure(DeviceError::Unsupported);
  const Row rows[] = {
      {"factory reset of a Tolvex node",
       kTolvex,
       factoryReset(),
       {"200",
        "Command executed successfully",
        {"factoryResetDevice $rid"},
        {},
        {"requested: Factory reset requested", "succeeded: Factory reset command accepted"}},
       {},
       ApiWorld::kId,
       true,
       true},
      {"factory reset of an RDM Art-Net node: the record and the reply differ",
       rdmNode,
       factoryReset(),
       {"400",
        "Device does not support this operation",
        {},
        {"tolvexFactoryReset|Factory reset rejected|Device does not support this operation"},
        {"requested", "rejected: Factory reset not supported: not a Tolvex device"}}},
      {"factory reset failure, even the pause error, is 400 with an entry",
       kTolvex,
       factoryReset(),
       {"400",
        "Device communication is paused for a firmware update",
        {"factoryResetDevice $rid"},
        {"tolvexFactoryReset|Factory reset failed|Device communication is paused for a firmware "
         "update"},
        {"requested", "failed: Failed to factory reset device"}},
       {{"factoryResetDevice", failure(DeviceError::PausedForFirmwareUpdate)}}},
      {"reboot of a Tolvex node",
       tolvexRdm,
       reboot(),
       {"200",
        "Command executed successfully",
        {"rebootDevice $rid"},
        {},
        {"requested: Reboot requested", "succeeded: Tolvex reboot command accepted"}},
       {},
       ApiWorld::kId,
       true,
       true},
      {"Tolvex reboot fails: fallback to a warm RDM reset",
       tolvexRdm,
       reboot(),
       {"200",
        "Command executed successfully",
        {"rebootDevice $rid", "resetDevice 1 $rid"},
        {},
        {"requested", "fallback: Tolvex reboot failed, trying RDM reset",
         "succeeded: RDM reboot command accepted"}},
       {{"rebootDevice", failure(ArtNetError::SendFailed)}},
       ApiWorld::kId,
       true,
       true},
      {"reboot without a Tolvex client goes to the RDM reset",
       kRdm,
       reboot(),
       {"200",
        "Command executed successfully",
        {"resetDevice 1 $rid"},
        {},
        {"requested", "succeeded"}}},
      {"reboot with neither Tolvex client nor RDM",
       kArtNet,
       reboot(),
       {"400",
        "Device does not support this operation",
        {"resetDevice 1 $rid"},
        {"tolvexReboot|Reboot failed|Device does not support this operation"},
        {"requested", "failed: Failed to reboot device"}},
       {{"resetDevice", unsupported}}},
      {"both fail: the RDM reset's error is the reply",
       tolvexRdm,
       reboot(),
       {"400",
        "RDM request timed out",
        {"rebootDevice $rid", "resetDevice 1 $rid"},
        {"tolvexReboot|Reboot failed|RDM request timed out"},
        {"requested", "fallback", "failed"}},
       {{"rebootDevice", unsupported}, {"resetDevice", failure(RdmError::Timeout)}}},
  };
  for (const Row& row : rows) run(row);
}

TEST(DeviceOperations, FirmwareUpdateIsRefusedForAnyIdWithoutContactingAnything) {
  const char* message =
      "Firmware update is not available on this route; upload the image to the Tolvex node "
      "instead";
  for (const char* id : {ApiWorld::kId, ApiWorld::kUnknownId, "not-a-uuid"}) {
    SCOPED_TRACE(id);
    ApiWorld w;
    w.setDevice(kEverything);
    bool resolved = false;
    w.controller.resolver = [&](const std::string&) {
      resolved = true;
      return w.device;
    };
    w.check(w.api.deviceDeviceIdFirmwareUpdatePost(id),
            {"400", message, {}, {}, {"rejected: Firmware update request refused"}});
    EXPECT_FALSE(resolved);
    EXPECT_EQ(w.lines()[0].value("event", ""), "api.device.firmware_update");
  }
  ApiWorld w;
  w.controller.paused = true;
  w.check(w.api.deviceDeviceIdFirmwareUpdatePost("not-a-uuid"),
          {"409", "Device communication is paused for a firmware update", {}, {}, {}});
}

}  // namespace
