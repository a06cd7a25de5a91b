// The identity a Tolvex node's index page gives, through the unified-device bridge: input
// lines are the MAC text, the RDM UID text and the firmware text of one index page. The
// UID reader's result reads back to itself through its text form; the record keeps either no
// MAC or a normalised one; one node stays one unified device however its page reads.

#include <string>

#include "FuzzSupport.h"
#include "StringFunctions.h"
#include "TolvexDevice.h"
#include "TolvexManager.h"
#include "TolvexUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"

namespace {

struct Bridged {
  Bridged() { bridge.setUnifiedDeviceManager(&unified); }
  tolvex::TolvexManager manager;
  UnifiedDeviceManager unified;
  tolvex::TolvexUnifiedDeviceBridge bridge{&manager};
  tolvex::TolvexDevice device{"10.0.0.1", 80, ""};
  tolvex::TolvexDeviceInfo record;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridged* bridged = new Bridged();
  const auto [mac, rest] = mx::fuzz::splitAt(mx::fuzz::textOf(data, size), '\n');
  const auto [uidText, firmware] = mx::fuzz::splitAt(rest, '\n');

  const RdmUid uid = tolvex::rdmUidFromText(uidText);
  if (!uid.isZero()) {
    MX_FUZZ_CHECK(tolvex::rdmUidFromText(StringFunctions::rdmUidToString(uid)) == uid);
  }

  tolvex::DeviceIndex index;
  index.macAddress = std::string(mac);
  index.rdmUid = std::string(uidText);
  index.firmwareVersion = std::string(firmware);
  const auto held = bridged->manager.lock();
  bridged->bridge.onDeviceIndexRefreshed(bridged->device, index, bridged->record);

  const tolvex::TolvexDeviceInfo& record = bridged->record;
  MX_FUZZ_CHECK(record.macAddress.empty() ||
                tolvex::normalizeMacText(record.macAddress) == record.macAddress);
  MX_FUZZ_CHECK(record.rdmManufacturerId == uid.manufacturerId &&
                record.rdmDeviceId == uid.deviceId);
  MX_FUZZ_CHECK(record.firmwareVersion == firmware);
  MX_FUZZ_CHECK(bridged->unified.deviceCount() == 1);
  return 0;
}
