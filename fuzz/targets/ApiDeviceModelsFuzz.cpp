// The device-side API model readers (device record and its parts, property updates, activity
// metadata, device request bodies) against their schema tables: JSON of any shape, or a table
// sample with picked members swapped (ModelFuzz.h).

#include "DeviceModelSchemas.h"
#include "ModelFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mx::fuzz::fuzzModels(mx::test::model::deviceModelBindings(), data, size);
}
