// The network-side API model readers (the live-data document with its rows, metadata and
// settings, groups, host interfaces, chains, protocol and discovery records, the Tolvex summary)
// against their schema tables: JSON of any shape through every reader, a table sample with
// picked members swapped (ModelFuzz.h), or the builder-shaped live-data document with picked
// members swapped, read as the live data. Inputs that pick the document start with a byte that
// leaves the value 16 modulo 17 (the number of readers plus one).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "LiveDataFixture.h"
#include "LiveModelSchemas.h"
#include "ModelFuzz.h"

namespace {

using mx::test::model::Binding;

const Binding& liveDataBinding() {
  for (const Binding& binding : mx::test::model::liveModelBindings()) {
    if (binding.schema->name == "LiveData") return binding;
  }
  __builtin_trap();
}

size_t readerCount() {
  size_t count = 0;
  for (const Binding& binding : mx::test::model::liveModelBindings()) count += binding.readable;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nlohmann::json fixture = mx::test::model::liveDataFixture(2, 1);
  static const size_t readers = readerCount();
  const bool isJson = nlohmann::json::accept(mx::fuzz::textOf(data, size));
  if (!isJson && size > 0 && data[0] % (readers + 1) == readers) {
    nlohmann::json document = fixture;
    mx::fuzz::swapPicked(document, data + 1, size - 1);
    mx::fuzz::readChecked(liveDataBinding(), document);
    return 0;
  }
  return mx::fuzz::fuzzModels(mx::test::model::liveModelBindings(), data, size);
}
