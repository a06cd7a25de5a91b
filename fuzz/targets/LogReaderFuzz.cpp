// The console's readers of a JSON line (text search, no parser) on any text, and the
// formatter over a structured record holding it.

#include "CompactConsoleFormatter.h"
#include "FuzzSupport.h"
#include "LogJsonReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = mx::fuzz::textOf(data, size);
  OVLogging::jsonStringMember(text, "message");
  OVLogging::jsonRawMember(text, "duration_ms");
  const std::string object = OVLogging::jsonObjectMember(text, "metadata");
  OVLogging::parseMetadataPairs(object);
  OVLogging::parseMetadataPairs(text);
  OVLogging::cleanFunctionName(text);
  OVLogging::quoteLogValue(text);
  MX_FUZZ_CHECK(OVLogging::escapeLineBreaks(text).find_first_of("\r\n") == std::string::npos);
  for (char c : OVLogging::escapeControlBytes(text)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    MX_FUZZ_CHECK(byte >= 0x20 || c == '\n' || c == '\r' || c == '\t');
    MX_FUZZ_CHECK(byte != 0x7F);
  }

  OVLogging::Record record;
  record.severity = OVLogging::Severity::info;
  record.function = "OVLogging::LogBuilder::message";
  record.message = std::string(text);
  record.structured = true;
  const std::string line = OVLogging::CompactConsoleFormatter::format(record);
  MX_FUZZ_CHECK(!line.empty() && line.back() == '\n');
  return 0;
}
