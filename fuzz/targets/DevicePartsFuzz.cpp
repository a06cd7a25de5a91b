// The extraction parts of the device view over protocol records filled from the input: the
// Art-Net, RDM, LLRP and Sig-Net parts never fault, and every text they give dumps as JSON.

#include <nlohmann/json.hpp>

#include "DeviceRecordsFromBytes.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device_test::ByteSource in(std::span<const uint8_t>(data, size));
  device_test::DeviceRecords records;
  device_test::fillDeviceRecords(in, records);
  const nlohmann::json parts = device_test::extractedPartsJson(records.device);
  bool dumps = true;
  try {
    (void)parts.dump();
  } catch (const nlohmann::json::exception&) {
    dumps = false;
  }
  MX_FUZZ_CHECK(dumps);
  return 0;
}
