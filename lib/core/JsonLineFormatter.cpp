#include "JsonLineFormatter.h"

#include "OVLogging.h"

namespace OVLogging {

std::string JsonLineFormatter::format(const Record& record) {
  const std::string& text = record.message;
  if (record.structured) return text + '\n';
  std::string line = "{\"ts\":\"";
  line += formatIsoTimestamp(record.time);
  line += "\",\"level\":\"";
  line += severityName(record.severity);
  line += "\",\"fn\":\"";
  appendJsonEscaped(line, record.function + '@' + std::to_string(record.line));
  line += "\",\"message\":\"";
  appendJsonEscaped(line, text);
  line += "\"}\n";
  return line;
}

}  // namespace OVLogging
