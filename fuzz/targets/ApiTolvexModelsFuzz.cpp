// The Tolvex API model readers (information block, settings, ports, inputs, switch records,
// request parts and the property request) against their schema tables: JSON of any shape, or a
// table sample with picked members swapped (ModelFuzz.h).

#include "ModelFuzz.h"
#include "TolvexModelSchemas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mx::fuzz::fuzzModels(mx::test::model::tolvexModelBindings(), data, size);
}
