// The device factory over protocol records filled from the input, Tolvex node records included:
// extraction and application never fault, the row dumps as JSON, and applying the same record
// a second time changes nothing.

#include "FactoryRobustness.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device_test::ByteSource in(std::span<const uint8_t>(data, size));
  device_test::FactoryRecords records;
  device_test::fillFactoryRecords(in, records);
  MX_FUZZ_CHECK(device_test::factoryFault(records.records.device).empty());
  return 0;
}
