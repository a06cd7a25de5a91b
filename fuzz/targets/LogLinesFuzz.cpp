// Log lines: texts from devices in a structured record's fields and metadata, and in a plain
// record. Every line of the log file must parse as strict JSON (UTF-8 included).

#include <nlohmann/json.hpp>

#include "CompactConsoleFormatter.h"
#include "FuzzSupport.h"
#include "JsonLineFormatter.h"
#include "OVLogging.h"

namespace {

void checkParses(const std::string& line) {
  MX_FUZZ_CHECK(!line.empty() && line.back() == '\n');
  MX_FUZZ_CHECK(line.find('\n') == line.size() - 1);
  MX_FUZZ_CHECK(nlohmann::json::accept(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = mx::fuzz::textOf(data, size);
  const auto [name, rest] = mx::fuzz::splitAt(input, '\n');
  const auto [key, message] = mx::fuzz::splitAt(rest, '\n');

  OVLogging::LogBuilder builder(__FILE__, "void Device::rename()", 7);
  builder.deviceId(std::string(name)).error(std::string(rest)).payload(std::string(input));
  builder.metadata(std::string(key), std::string(name));
  builder.metadata("label", std::string(message));

  OVLogging::Record structured;
  structured.severity = OVLogging::Severity::warning;
  structured.function = "OVLogging::LogBuilder::message";
  structured.message = builder.buildLine(message);
  structured.structured = true;
  checkParses(OVLogging::JsonLineFormatter::format(structured));

  OVLogging::Record plain;
  plain.severity = OVLogging::Severity::info;
  plain.function = std::string(name);
  plain.message = std::string(input);
  checkParses(OVLogging::JsonLineFormatter::format(plain));

  // The console reads the same records back out of their text.
  for (const OVLogging::Record* record : {&structured, &plain}) {
    const std::string line = OVLogging::CompactConsoleFormatter::format(*record);
    MX_FUZZ_CHECK(!line.empty() && line.back() == '\n');
  }
  return 0;
}
