#pragma once

// Reading the small text files of /proc, /sys and /etc for the system inventory. Their bytes
// come from firmware and drivers, so every text is made valid UTF-8 before anyone sees it,
// and a number that does not parse leaves its field unset with one warning record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `bytes` with every ill-formed UTF-8 sequence (each maximal bad subpart) replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

// `text` without leading and trailing blanks, tabs, line ends and zero bytes.
std::string_view trimInventoryText(std::string_view text);

// The whole file, at most 16 MiB; nothing when it cannot be opened or read.
std::optional<std::string> readInventoryFile(const std::filesystem::path& path);
// The file trimmed and made valid UTF-8.
std::optional<std::string> readInventoryText(const std::filesystem::path& path);

// Decimal numbers of the whole (trimmed) text. A text that is not one logs one warning
// naming `source` and gives nothing.
std::optional<int64_t> parseInventoryInteger(std::string_view text, std::string_view source);
std::optional<uint64_t> parseInventoryUnsigned(std::string_view text, std::string_view source);
// The one warning record for a number that does not parse.
void warnUnparsableInventoryNumber(std::string_view text, std::string_view source);

// readInventoryFile, then the parse above with the path as source. A missing file gives
// nothing without a warning.
std::optional<int64_t> readInventoryInteger(const std::filesystem::path& path);
std::optional<uint64_t> readInventoryUnsigned(const std::filesystem::path& path);

// The lines of a text, one per call of `next`; the last line needs no line end.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const size_t end = rest_.find('\n');
    const std::string_view line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return line;
  }

 private:
  std::string_view rest_;
};

// Names in `folder` that are `prefix` followed by decimal digits only, in ascending number
// order ("cpu2" before "cpu10"); empty when the folder cannot be listed.
struct NumberedEntry {
  uint64_t number = 0;
  std::string name;
};
std::vector<NumberedEntry> numberedEntries(const std::filesystem::path& folder,
                                           std::string_view prefix);
