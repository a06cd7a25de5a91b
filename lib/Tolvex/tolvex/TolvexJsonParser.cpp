#include "TolvexJsonParser.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "BoundedJson.h"
#include "OVLogging.h"
#include "TolvexJsonReading.h"

namespace tolvex {

namespace {

using nlohmann::json;

constexpr int32_t kTolvexSuccessCode = 200;
constexpr OVLogging::LogLevel kErrorLevel = 4;

// Where a page operation reports its failure: the operation's own name and line.
struct PageSite {
  const char* file;
  const char* function;
  int32_t line;
  const char* failureMessage;
};

#define TOLVEX_PAGE_SITE(failureMessage) \
  PageSite { __FILE__, __PRETTY_FUNCTION__, __LINE__, failureMessage }

void logPageFailure(const PageSite& site, const char* errorText) {
  OVLogging::LogBuilder(site.file, site.function, site.line)
      .withLevel(kErrorLevel)
      .event("protocol.tolvex.http_get")
      .error(errorText ? errorText : "")
      .message(site.failureMessage);
}

template <class Build>
auto readPage(const std::string& body, const PageSite& site, Build build)
    -> std::optional<decltype(build(std::declval<const json&>()))> {
  try {
    return build(TolvexJsonParser::unwrapResponse(body));
  } catch (const std::exception& e) {
    logPageFailure(site, e.what());
  } catch (...) {
    logPageFailure(site, "unknown exception");
  }
  return std::nullopt;
}

template <class Record>
Record objectPage(const json& payload) {
  Record record;
  from_json(payload, record);
  return record;
}

// The library's array conversion applies the record's reading step to every element and
// throws "type must be array, but is ..." for anything else.
template <class Record>
std::vector<Record> strictListPage(const json& payload) {
  return payload.get<std::vector<Record>>();
}

void setPosition(Cue& cue, size_t position) { cue.number = static_cast<uint16_t>(position + 1); }
void setPosition(TolvexPreset& preset, size_t position) {
  preset.index = static_cast<uint8_t>(position);
}
void setPosition(UserPreset& preset, size_t position) {
  preset.index = static_cast<uint8_t>(position + 1);
}
void setPosition(RemoteInput& input, size_t position) {
  input.index = static_cast<uint16_t>(position);
}

template <class Record>
std::vector<Record> lenientListPage(const json& payload) {
  std::vector<Record> records;
  if (!payload.is_array()) return records;
  records.reserve(payload.size());
  size_t position = 0;
  for (const json& element : payload) {
    Record record;
    from_json(element, record);
    setPosition(record, position++);
    records.push_back(std::move(record));
  }
  return records;
}

void requireArray(const json& payload) {
  if (!payload.is_array()) {
    throw json::type_error::create(
        302, std::string("type must be array, but is ") + payload.type_name(), &payload);
  }
}

}  // namespace

json TolvexJsonParser::unwrapResponse(const std::string& body) {
  json document = mx::parseJson(body);
  if (!document.is_object() || !document.contains("code")) return document;
  const int32_t code = readPlainNumber(document, "code").value_or(kTolvexSuccessCode);
  if (code != kTolvexSuccessCode) {
    throw std::runtime_error("Tolvex API response code " + std::to_string(code));
  }
  auto data = document.find("data");
  if (data == document.end()) return document;
  // Moved, not copied: a copy of a deeply nested payload would recurse once per level.
  json payload = std::move(*data);
  return payload;
}

std::optional<DeviceIndex> TolvexJsonParser::parseIndex(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse Index JSON"), objectPage<DeviceIndex>);
}

std::optional<DeviceSettings> TolvexJsonParser::parseSettings(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse Settings JSON"),
                  objectPage<DeviceSettings>);
}

std::optional<IpConfig> TolvexJsonParser::parseIpConfig(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse IpConfig JSON"), objectPage<IpConfig>);
}

std::optional<IdentifyState> TolvexJsonParser::parseIdentify(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse Identify JSON"),
                  objectPage<IdentifyState>);
}

std::optional<std::vector<DmxPort>> TolvexJsonParser::parseDmxPorts(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse DmxPorts JSON"), strictListPage<DmxPort>);
}

std::optional<std::vector<DmxPortStatus>> TolvexJsonParser::parseDmxPortStatus(
    const std::string& body) {
  try {
    const json payload = unwrapResponse(body);
    requireArray(payload);
    std::vector<DmxPortStatus> statuses;
    statuses.reserve(payload.size());
    for (const json& element : payload) {
      statuses.emplace_back(readLenientInt(element, "gtPortStatus", -1),
                            readLenientInt(element, "gtPortDeviceCount", -1));
    }
    return statuses;
  } catch (const std::exception& e) {
    OVPLOG_ERROR << dmxPortStatusFailureText(e.what());
  } catch (...) {
    OVPLOG_ERROR << dmxPortStatusFailureText(nullptr);
  }
  return std::nullopt;
}

std::string TolvexJsonParser::dmxPortStatusFailureText(const char* exceptionText) {
  // Written out here: the logger would print nothing for a missing text.
  const bool hasText = exceptionText != nullptr && *exceptionText != '\0';
  return std::string("Failed to parse DmxPortsGet JSON: ") + (hasText ? exceptionText : "(null)");
}

std::optional<std::vector<DmxInput>> TolvexJsonParser::parseDmxInputs(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse DmxInputs JSON"),
                  strictListPage<DmxInput>);
}

std::optional<std::vector<DmxInput>> TolvexJsonParser::parseDmxInputsPellow(
    const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse Pellow DmxInputs JSON"),
                  strictListPage<DmxInput>);
}

std::optional<DmxMerge> TolvexJsonParser::parseDmxMerge(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse DmxMerge JSON"), objectPage<DmxMerge>);
}

std::optional<std::vector<OutputPort>> TolvexJsonParser::parseOutputPorts(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse OutputPorts JSON"),
                  strictListPage<OutputPort>);
}

std::optional<OutputSource> TolvexJsonParser::parseOutputSource(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse OutputSource JSON"),
                  objectPage<OutputSource>);
}

std::optional<std::vector<RemoteInput>> TolvexJsonParser::parseRemoteInputs(
    const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse RemoteInputs JSON"),
                  lenientListPage<RemoteInput>);
}

std::optional<RemoteInputSettings> TolvexJsonParser::parseRemoteInputSettings(
    const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse RemoteInputsSetting JSON"),
                  objectPage<RemoteInputSettings>);
}

std::optional<std::vector<NetworkPort>> TolvexJsonParser::parseNetworkPorts(
    const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse NetworkPorts JSON"),
                  strictListPage<NetworkPort>);
}

std::optional<std::vector<NetworkPortStatus>> TolvexJsonParser::parseNetworkPortStatus(
    const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse NetworkPortStatus JSON"),
                  strictListPage<NetworkPortStatus>);
}

std::optional<NetworkQoS> TolvexJsonParser::parseNetworkQoS(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse QosConfig JSON"), objectPage<NetworkQoS>);
}

std::optional<std::vector<NetworkVlan>> TolvexJsonParser::parseNetworkVlans(
    const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse VlanConfigs JSON"),
                  strictListPage<NetworkVlan>);
}

std::optional<NetworkIgmp> TolvexJsonParser::parseNetworkIgmp(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse IgmpConfig JSON"),
                  objectPage<NetworkIgmp>);
}

std::optional<std::vector<NetworkIgmpGroup>> TolvexJsonParser::parseNetworkIgmpGroups(
    const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse IgmpGroups JSON"),
                  strictListPage<NetworkIgmpGroup>);
}

std::optional<std::vector<Cue>> TolvexJsonParser::parseCues(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse Cues JSON"), lenientListPage<Cue>);
}

std::optional<CueSettings> TolvexJsonParser::parseCueSettings(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse CuesSetting JSON"),
                  objectPage<CueSettings>);
}

std::optional<CueStatus> TolvexJsonParser::parseCueStatus(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse CuesStatus JSON"), objectPage<CueStatus>);
}

std::optional<EmergencyCue> TolvexJsonParser::parseEmergencyCue(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse EmergencyCue JSON"),
                  objectPage<EmergencyCue>);
}

std::optional<std::vector<TolvexPreset>> TolvexJsonParser::parseTolvexPresets(
    const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse Presets JSON"),
                  lenientListPage<TolvexPreset>);
}

std::optional<std::vector<UserPreset>> TolvexJsonParser::parseUserPresets(const std::string& body) {
  return readPage(body, TOLVEX_PAGE_SITE("Failed to parse UserPresets JSON"),
                  lenientListPage<UserPreset>);
}

}  // namespace tolvex
