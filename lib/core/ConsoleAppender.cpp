#include "ConsoleAppender.h"

#include <unistd.h>

#include "CompactConsoleFormatter.h"

namespace OVLogging {

namespace {

const char* colourFor(Severity severity) {
  switch (severity) {
    case Severity::fatal:
      return "\x1b[97m\x1b[41m";  // white on red
    case Severity::error:
      return "\x1b[91m";
    case Severity::warning:
      return "\x1b[93m";
    case Severity::debug:
    case Severity::verbose:
      return "\x1b[96m";
    default:
      return nullptr;
  }
}

constexpr const char* kResetColour = "\x1b[0m\x1b[0K";

}  // namespace

ConsoleAppender::ConsoleAppender(std::FILE* stream)
    : stream_(stream), colours_(::isatty(::fileno(stream)) == 1) {}

void ConsoleAppender::write(const Record& record) {
  if (int(record.severity) > int(maxSeverity_.load(std::memory_order_relaxed))) return;
  std::string line = CompactConsoleFormatter::format(record);
  std::lock_guard lock(mutex_);
  const char* colour = colours_ ? colourFor(record.severity) : nullptr;
  if (colour != nullptr) {
    // The colour ends before the line feed, so a terminal does not carry it over.
    line.pop_back();
    std::fputs(colour, stream_);
    std::fputs(line.c_str(), stream_);
    std::fputs(kResetColour, stream_);
    std::fputc('\n', stream_);
  } else {
    std::fwrite(line.data(), 1, line.size(), stream_);
  }
  std::fflush(stream_);
}

}  // namespace OVLogging
