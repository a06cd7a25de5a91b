// The server's request bodies and the session-user record (offline accounts, sign-in, groups,
// order, discovery, interfaces, the firmware batch) against their schema tables: JSON of any
// shape through every reader, or a table sample with picked members swapped (ModelFuzz.h).

#include "ModelFuzz.h"
#include "ServerModelSchemas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mx::fuzz::fuzzModels(mx::test::model::serverModelBindings(), data, size);
}
