/*
 * Turns raw file bytes into text and numbers the inventory can use. Files are read whole up to a
 * limit; from there the content is either trimmed and repaired as UTF-8, or trimmed and parsed as
 * one decimal number. Failure is reported as an empty optional: an unreadable file quietly, an
 * unparsable number with a log record. numberedEntries lists folders by the number in their names,
 * skipping names that do not fit.
 */
#include "InventoryText.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "OVLogging.h"

namespace {

constexpr size_t kMaximumFileBytes = 16 * 1024 * 1024;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

// The number has to fill the trimmed text: "42\n" gives 42, while "42 kB", "0x10", "+5", an empty
// text and a value too large for Number are refused. The warning gets the untrimmed text.
template <class Number>
std::optional<Number> parseNumber(std::string_view text, std::string_view source) {
  const std::string_view digits = trimInventoryText(text);
  Number value{};
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || error != std::errc() || stop != end) {
    warnUnparsableInventoryNumber(text, source);
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Copies well-formed sequences unchanged and replaces broken ones, always moving on by at least
// one byte. Example: E2 82 41 starts a three-byte sequence, 82 fits and 41 does not, so E2 82
// becomes one U+FFFD and 41 is then read afresh as "A". A replacement takes three bytes, so the
// result can outgrow the reserved size.
std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Continuation count and the allowed range of the second byte (no overlongs, no
    // surrogates, nothing above U+10FFFF).
    size_t continuation = 0;
    // The default range for a second byte; the leads E0, ED, F0 and F4 narrow it below.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead == 0xE0) {
      continuation = 2;
      low = 0xA0;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xED) high = 0x9F;
    } else if (lead == 0xF0) {
      continuation = 3;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      continuation = 3;
    } else if (lead == 0xF4) {
      continuation = 3;
      high = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence; each is replaced on
      // its own.
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    // Counts the lead and the continuation bytes accepted so far; it exceeds `continuation` only
    // when the sequence is complete. Input that ends early leaves it short.
    size_t taken = 1;
    while (taken <= continuation && i + taken < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      const bool allowed =
          taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!allowed) break;
      ++taken;
    }
    if (taken > continuation) {
      out.append(bytes.substr(i, taken));
    } else {
      out += kReplacementCharacter;
    }
    // The byte that broke a sequence is not counted in `taken`, so it is examined again as a
    // possible lead.
    i += taken;
  }
  return out;
}

std::string_view trimInventoryText(std::string_view text) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> readInventoryFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  // Reads until end of file instead of asking for the size first, since files in /proc commonly
  // report a size of 0.
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before it delivered data; trying again loses nothing.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
    if (content.size() > kMaximumFileBytes) {
      // Longer content is cut at the limit and returned as a success.
      content.resize(kMaximumFileBytes);
      break;
    }
  }
  ::close(fd);
  return content;
}

std::optional<std::string> readInventoryText(const std::filesystem::path& path) {
  auto content = readInventoryFile(path);
  if (!content) return std::nullopt;
  return validUtf8(trimInventoryText(*content));
}

// Logs no more than the first 64 bytes of the text. The cut comes before the UTF-8 repair, so a
// character split by it shows as U+FFFD.
void warnUnparsableInventoryNumber(std::string_view text, std::string_view source) {
  OVLOG(3)
      .event("system_information.unparsable_number")
      .metadata("source", validUtf8(source))
      .metadata("text", validUtf8(text.substr(0, 64)))
      .message("System inventory number does not parse; field left unset");
}

std::optional<int64_t> parseInventoryInteger(std::string_view text, std::string_view source) {
  return parseNumber<int64_t>(text, source);
}

std::optional<uint64_t> parseInventoryUnsigned(std::string_view text, std::string_view source) {
  return parseNumber<uint64_t>(text, source);
}

std::optional<int64_t> readInventoryInteger(const std::filesystem::path& path) {
  const auto content = readInventoryFile(path);
  if (!content) return std::nullopt;
  return parseInventoryInteger(*content, path.string());
}

std::optional<uint64_t> readInventoryUnsigned(const std::filesystem::path& path) {
  const auto content = readInventoryFile(path);
  if (!content) return std::nullopt;
  return parseInventoryUnsigned(*content, path.string());
}

std::vector<NumberedEntry> numberedEntries(const std::filesystem::path& folder,
                                           std::string_view prefix) {
  std::vector<NumberedEntry> found;
  // The error_code overloads keep the iterator from throwing. An error during the listing ends the
  // loop, and the entries found so far are still returned.
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    uint64_t number = 0;
    const auto [stop, parseError] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Rejects "cpufreq" for the prefix "cpu" as well as "cpu1x", a signed number and one that
    // overflows 64 bits.
    if (parseError != std::errc() || stop != digits.data() + digits.size()) continue;
    found.push_back({number, name});
  }
  std::sort(found.begin(), found.end(),
            [](const NumberedEntry& a, const NumberedEntry& b) { return a.number < b.number; });
  return found;
}
