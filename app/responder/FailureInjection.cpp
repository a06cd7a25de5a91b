#include "FailureInjection.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

namespace {

constexpr std::array<std::pair<std::string_view, FailureMode>, 7> kModes{{
    {"no_response", FailureMode::NoResponse},
    {"no_response_after_state", FailureMode::NoResponseAfterState},
    {"nack", FailureMode::Nack},
    {"http_error", FailureMode::HttpError},
    {"http_timeout", FailureMode::HttpTimeout},
    {"ack_no_change", FailureMode::AckNoChange},
    {"delayed_change", FailureMode::DelayedChange},
}};

constexpr std::array<std::pair<std::string_view, uint16_t>, 16> kTargetPids{{
    {"SUPPORTED_PARAMETERS", 0x0050},
    {"DEVICE_INFO", 0x0060},
    {"MANUFACTURER_LABEL", 0x0081},
    {"DEVICE_LABEL", 0x0082},
    {"SOFTWARE_VERSION_LABEL", 0x00C0},
    {"DMX_PERSONALITY", 0x00E0},
    {"DMX_START_ADDRESS", 0x00F0},
    {"IDENTIFY_DEVICE", 0x1000},
    {"RESET_DEVICE", 0x1001},
    {"POWER_STATE", 0x1010},
    {"FTC_INITIATE", 0x1200},
    {"FTC_TRANSFER_UPLOAD", 0x1201},
    {"FTC_COMMIT", 0x1202},
    {"FTC_CANCEL", 0x1203},
    {"FTC_FILE_LIST", 0x1204},
    {"FTC_TRANSFER_DOWNLOAD", 0x1205},
}};

constexpr std::string_view kRdmPrefix = "rdm:";

bool appliesSomewhere(FailureMode mode) {
  return mode != FailureMode::Nack && mode != FailureMode::DelayedChange;
}

// A non-negative JSON integer's low 32 bits; nothing for anything else.
std::optional<uint32_t> unsignedMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return uint32_t(it->get<uint64_t>());
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint32_t(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<FailureMode> parseFailureMode(std::string_view word) {
  for (const auto& [name, mode] : kModes) {
    if (name == word) return mode;
  }
  return std::nullopt;
}

const char* failureModeName(FailureMode mode) {
  for (const auto& [name, value] : kModes) {
    if (value == mode) return name.data();
  }
  return "unknown";
}

std::string rdmFailureTarget(uint16_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "rdm:0x%04X", unsigned(pid));
  return text;
}

std::string normalizeFailureTarget(std::string_view target) {
  if (!target.starts_with(kRdmPrefix)) return std::string(target);
  const std::string_view rest = target.substr(kRdmPrefix.size());
  if (rest.starts_with("0x") || rest.starts_with("0X")) return std::string(target);
  for (const auto& [name, pid] : kTargetPids) {
    if (name == rest) return rdmFailureTarget(pid);
  }
  return std::string(target);
}

std::variant<FailureInjectionRule, std::string> parseFailureInjectionRule(std::string_view body) {
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, false, false);
  if (json.is_discarded()) return std::string("Invalid JSON body");
  if (!json.is_object() || !json.contains("target") || !json.contains("mode") ||
      !json["target"].is_string() || !json["mode"].is_string()) {
    return std::string("Required string fields: target, mode");
  }
  const std::optional<FailureMode> mode = parseFailureMode(json["mode"].get<std::string>());
  if (!mode || !appliesSomewhere(*mode)) {
    return std::string(
        "Invalid mode; expected no_response|no_response_after_state|http_error|http_timeout|"
        "ack_no_change");
  }
  FailureInjectionRule rule;
  rule.target = normalizeFailureTarget(json["target"].get<std::string>());
  rule.mode = *mode;
  if (auto value = unsignedMember(json, "nack_reason")) rule.nackReason = uint8_t(*value);
  if (auto value = unsignedMember(json, "count")) rule.count = std::max(int32_t(*value), 1);
  if (auto value = unsignedMember(json, "delay_ms")) rule.delayMs = *value;
  return rule;
}

void FailureInjectionStore::add(const FailureInjectionRule& rule) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const FailureInjectionRule& held) {
    return held.target == rule.target;
  });
  if (it == rules_.end()) {
    rules_.push_back(rule);
  } else {
    *it = rule;
  }
}

std::optional<FailureInjectionRule> FailureInjectionStore::consume(std::string_view target) {
  std::lock_guard lock(mutex_);
  return consumeLocked(target);
}

std::optional<FailureInjectionRule> FailureInjectionStore::takeFor(std::string_view target,
                                                                   bool isSet) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(rules_.begin(), rules_.end(),
                         [&](const FailureInjectionRule& held) { return held.target == target; });
  if (it == rules_.end()) return std::nullopt;
  if (it->mode == FailureMode::AckNoChange && !isSet) return std::nullopt;
  return consumeLocked(target);
}

std::optional<FailureMode> FailureInjectionStore::peekMode(std::string_view target) const {
  std::lock_guard lock(mutex_);
  for (const FailureInjectionRule& rule : rules_) {
    if (rule.target == target) return rule.mode;
  }
  return std::nullopt;
}

void FailureInjectionStore::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::vector<FailureInjectionRule> FailureInjectionStore::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

std::optional<FailureInjectionRule> FailureInjectionStore::consumeLocked(std::string_view target) {
  auto it = std::find_if(rules_.begin(), rules_.end(),
                         [&](const FailureInjectionRule& held) { return held.target == target; });
  if (it == rules_.end()) return std::nullopt;
  FailureInjectionRule taken = *it;
  if (it->count <= 1) {
    rules_.erase(it);
  } else {
    --it->count;
  }
  return taken;
}
