#pragma once

// The harnesses one replay program holds: each batch the build writes defines this table, with
// every harness's LLVMFuzzerTestOneInput and LLVMFuzzerInitialize renamed to names of its own.

#include <cstddef>
#include <cstdint>

namespace mx::fuzz {

struct ReplayTarget {
  const char* name;
  int (*testOneInput)(const uint8_t* data, size_t size);
  int (*initialize)(int* argc, char*** argv);  // null where the harness has none
};

extern const ReplayTarget kReplayTargets[];
extern const std::size_t kReplayTargetCount;

}  // namespace mx::fuzz
