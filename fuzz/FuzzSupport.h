#pragma once

// Small helpers for the fuzz targets: split an input into parts, copy it to aligned storage,
// and stop with a message where a target's own check fails (libFuzzer and the replay driver
// both report the abort as a finding).

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mx::fuzz {

// Points MARLIX_WRITABLE_ROOT at a fresh temporary folder, removed when the process ends, for
// targets whose code writes logs or stores below the writable root.
inline std::filesystem::path useTemporaryWritableRoot() {
  static std::string folder;
  if (folder.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mx-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    ::setenv("MARLIX_WRITABLE_ROOT", folder.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
  }
  return folder;
}

inline std::string_view textOf(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The text before the first `separator` and the text after it (all of it and nothing when
// there is none).
inline std::pair<std::string_view, std::string_view> splitAt(std::string_view text,
                                                             char separator) {
  size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

// The bytes in storage aligned for any structure, of exactly their own length rounded up to
// four bytes, so a read past them is still caught.
inline std::vector<uint32_t> alignedCopy(const uint8_t* data, size_t size) {
  std::vector<uint32_t> words((size + 3) / 4);
  if (size > 0) std::memcpy(words.data(), data, size);
  return words;
}

// Walks an input made of records, each a type byte, a length byte and that many bytes (fewer
// at the end), handing each to `visit(type, bytes)`.
template <class Visit>
void forEachRecord(const uint8_t* data, size_t size, Visit&& visit) {
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t type = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    visit(type, std::span<const uint8_t>(data + at + 2, length));
    at += 2 + length;
  }
}

[[noreturn]] inline void checkFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace mx::fuzz

// A property of the code under test that every input must keep.
#define MX_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::mx::fuzz::checkFailed(#condition, __FILE__, __LINE__))
