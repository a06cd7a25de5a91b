#include "CompactConsoleFormatter.h"

#include <cstdio>
#include <vector>

#include "LogJsonReader.h"

namespace OVLogging {

namespace {

void appendBracketed(std::string& line, const std::string& value) {
  if (value.empty()) return;
  line += '[';
  line += value;
  line += "] ";
}

void appendItem(std::vector<std::string>& items, const char* key, const std::string& value) {
  if (value.empty()) return;
  items.push_back(std::string(key) + '=' + quoteLogValue(value));
}

std::string plainBody(const Record& record) {
  std::string body;
  appendBracketed(body, cleanFunctionName(record.function + '@' + std::to_string(record.line)));
  body += record.message;
  return body;
}

std::string structuredBody(const std::string& text) {
  std::string body;
  const std::string event = jsonStringMember(text, "event");
  appendBracketed(body, event);
  appendBracketed(body, jsonStringMember(text, "request_id"));
  appendBracketed(body, cleanFunctionName(jsonStringMember(text, "fn")));
  body += jsonStringMember(text, "message");

  std::vector<std::string> items;
  const std::string origin = jsonStringMember(text, "origin");
  if (origin != event) appendItem(items, "origin", origin);
  appendItem(items, "status", jsonStringMember(text, "status"));
  MetadataList metadata = parseMetadataPairs(jsonObjectMember(text, "metadata"));
  for (auto pair = metadata.begin(); pair != metadata.end(); ++pair) {
    if (pair->first == "target") {
      appendItem(items, "target", pair->second);
      metadata.erase(pair);
      break;
    }
  }
  appendItem(items, "device", jsonStringMember(text, "device_id"));
  appendItem(items, "property", jsonStringMember(text, "property"));
  appendItem(items, "error", escapeLineBreaks(jsonStringMember(text, "error_message")));
  for (const auto& [key, value] : metadata) appendItem(items, key.c_str(), value);
  if (!items.empty()) {
    body += " data={ ";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) body += ", ";
      body += items[i];
    }
    body += " }";
  }

  const std::string duration = jsonRawMember(text, "duration_ms");
  if (!duration.empty()) {
    body += "  ";
    body += duration;
    body += "ms";
  }
  if (text.find("\"payload\":\"") != std::string::npos) {
    std::string payload = escapeLineBreaks(jsonStringMember(text, "payload"));
    if (payload.size() > CompactConsoleFormatter::kMaxPayloadCharacters) {
      payload.resize(CompactConsoleFormatter::kMaxPayloadCharacters);
      payload += "...";
    }
    body += "  payload=";
    body += payload;
  }
  return body;
}

}  // namespace

std::string CompactConsoleFormatter::format(const Record& record) {
  const std::string& text = record.message;
  const bool structured = !text.empty() && text.front() == '{';

  std::string line = formatClockTime(record.time);
  char severity[12];
  std::snprintf(severity, sizeof severity, "  %-5s  ", severityName(record.severity));
  line += severity;
  // Device names, peers' error texts and payloads reach the console through the body.
  line += escapeControlBytes(structured ? structuredBody(text) : plainBody(record));
  line += '\n';
  return line;
}

}  // namespace OVLogging
