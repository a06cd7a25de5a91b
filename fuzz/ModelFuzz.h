#pragma once

// The common part of the API model fuzz targets. An input is either
// - JSON of any shape, read by every record of the group that has a reader, or
// - bytes (anything that is not JSON): the first picks one record's table sample, each further
//   pair picks a member anywhere in it (nested too) and what it becomes: another kind's value,
//   an edge of a numeric range, or nothing (the member removed); that record reads it.
// Every read must give exactly what the record's schema table says (the record shown back, or
// the reader's error with its text), refuse only with nlohmann::json::exception or
// std::invalid_argument, and a record with a writer must read its written JSON back equal and
// write it the same again.

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "BoundedJson.h"
#include "FuzzSupport.h"
#include "ModelBinding.h"
#include "ModelSchema.h"

namespace mx::fuzz {

using mx::test::model::Binding;
using mx::test::model::Outcome;
using nlohmann::json;

inline void readChecked(const Binding& binding, const json& input) {
  const Outcome expected = mx::test::model::expectRead(*binding.schema, input);
  const Outcome actual = binding.outcome(input);
  if (!(actual == expected)) {
    std::fprintf(stderr, "%s read %s\n  expected %s\n  got      %s\n", binding.schema->name.c_str(),
                 input.dump().c_str(), expected.describe().c_str(), actual.describe().c_str());
  }
  MX_FUZZ_CHECK(actual.error != Outcome::Error::Other);
  MX_FUZZ_CHECK(actual == expected);
  if (actual.ok()) {
    const std::string broken = binding.readBack(input);
    if (!broken.empty())
      std::fprintf(stderr, "%s: %s\n", binding.schema->name.c_str(), broken.c_str());
    MX_FUZZ_CHECK(broken.empty());
  }
}

// Values a picked member becomes.
inline const std::vector<json>& replacements() {
  static const std::vector<json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      1.9,
      -1.9,
      1e10,
      -1e300,
      2147483647,
      2147483648LL,
      -2147483648LL,
      -2147483649LL,
      4294967297LL,
      9223372036854775807LL,
      18446744073709551615ULL,
      9.3e18,
      -9.3e18,
      "",
      "1",
      "rdm",
      "Controller",
      "INVALID_VALUE_OPENAPI_GENERATED",
      json::array(),
      json::array({1, "x"}),
      json::object(),
      {{"ptNetQosMode", 1}},
  };
  return values;
}

inline void collectPaths(const json& value, const json::json_pointer& at,
                         std::vector<json::json_pointer>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out.push_back(at / key);
      collectPaths(member, at / key, out);
    }
  } else if (value.is_array()) {
    for (size_t index = 0; index < value.size(); ++index) {
      out.push_back(at / index);
      collectPaths(value[index], at / index, out);
    }
  }
}

// Swaps or removes the members the byte pairs pick.
inline void swapPicked(json& document, const uint8_t* data, size_t size) {
  constexpr size_t kMostSwaps = 32;
  for (size_t at = 0; at + 1 < size && at / 2 < kMostSwaps; at += 2) {
    std::vector<json::json_pointer> paths;
    collectPaths(document, json::json_pointer(), paths);
    if (paths.empty()) return;
    const json::json_pointer& path = paths[data[at] % paths.size()];
    const size_t choice = data[at + 1] % (replacements().size() + 1);
    if (choice < replacements().size()) {
      document[path] = replacements()[choice];
    } else {
      json& parent = document[path.parent_pointer()];
      if (parent.is_object()) {
        parent.erase(path.back());
      } else {
        parent.erase(static_cast<size_t>(std::stoul(path.back())));
      }
    }
  }
}

inline int fuzzModels(const std::vector<Binding>& bindings, const uint8_t* data, size_t size) {
  std::vector<const Binding*> readers;
  for (const Binding& binding : bindings) {
    if (binding.readable) readers.push_back(&binding);
  }
  const json input = mx::parseJsonOrDiscarded(textOf(data, size));
  if (!input.is_discarded()) {
    for (const Binding* binding : readers) readChecked(*binding, input);
  } else if (size > 0) {
    const Binding& picked = *readers[data[0] % readers.size()];
    json swapped = mx::test::model::sample(*picked.schema);
    swapPicked(swapped, data + 1, size - 1);
    readChecked(picked, swapped);
  }
  return 0;
}

}  // namespace mx::fuzz
