#include "ResponderRuntimeApi.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ConfigValueReaders.h"
#include "ResponderWebUi.h"
#include "SimulatedDmxWire.h"

using nimbrel::webui::AuthResponse;
using Json = nlohmann::json;
using Protocol = ResponderRuntimeState::Protocol;
using Policy = ResponderConfig::WireCollisionPolicy;

namespace {

constexpr std::string_view kProtocolsPrefix = "/api/runtime/protocols/";

size_t indexOf(Protocol protocol) { return size_t(protocol); }

bool knownProtocol(Protocol protocol) { return indexOf(protocol) < 3; }

}  // namespace

ResponderRuntimeState::ResponderRuntimeState(bool artNet, bool llrp, bool tolvex,
                                             const ResponderConfig::Wire& wire)
    : switches_{{{artNet, artNet}, {llrp, llrp}, {tolvex, tolvex}}}, wire_(wire) {}

ResponderRuntimeState::Switch ResponderRuntimeState::get(Protocol protocol) const {
  std::lock_guard lock(mutex_);
  return knownProtocol(protocol) ? switches_[indexOf(protocol)] : Switch{};
}

bool ResponderRuntimeState::setEnabled(Protocol protocol, bool enabled) {
  std::lock_guard lock(mutex_);
  if (!knownProtocol(protocol) || !switches_[indexOf(protocol)].configured) return false;
  switches_[indexOf(protocol)].enabled = enabled;
  return true;
}

ResponderConfig::Wire ResponderRuntimeState::wire() const {
  std::lock_guard lock(mutex_);
  return wire_;
}

bool ResponderRuntimeState::setWire(const ResponderConfig::Wire& wire) {
  if (wire.baud == 0 || wire.bitsPerSlot == 0 ||
      (wire.collisionPolicy == Policy::QueueNew && wire.queueLimit == 0))
    return false;
  std::lock_guard lock(mutex_);
  wire_ = wire;
  return true;
}

nlohmann::json ResponderRuntimeState::toJson() const {
  std::lock_guard lock(mutex_);
  auto switchJson = [](const Switch& s) {
    return Json{{"configured", s.configured}, {"enabled", s.enabled}};
  };
  return {{"protocols",
           {{"artnet", switchJson(switches_[0])},
            {"llrp", switchJson(switches_[1])},
            {"tolvex", switchJson(switches_[2])}}},
          {"wire",
           {{"enabled", wire_.enabled},
            {"baud", wire_.baud},
            {"bits_per_slot", wire_.bitsPerSlot},
            {"break_us", wire_.breakMicros},
            {"mab_us", wire_.markAfterBreakMicros},
            {"responder_turnaround_us", wire_.responderTurnaroundMicros},
            {"queue_limit", wire_.queueLimit},
            {"collision_policy", wireCollisionPolicyName(wire_.collisionPolicy)}}}};
}

std::optional<Protocol> parseRuntimeProtocolName(std::string_view word) {
  const std::string name = normalizeNameLower(word);
  if (name == "artnet" || name == "art_net") return Protocol::ArtNet;
  if (name == "llrp") return Protocol::Llrp;
  if (name == "tolvex") return Protocol::Tolvex;
  return std::nullopt;
}

const char* wireCollisionPolicyName(Policy policy) {
  switch (policy) {
    case Policy::QueueNew:
      return "queue_new";
    case Policy::CorruptCurrent:
      return "corrupt_current";
    case Policy::DiscardNew:
      break;
  }
  return "discard_new";
}

ResponderRuntimeApi::ResponderRuntimeApi(ResponderRuntimeState& state, SimulatedDmxWire& wire,
                                         Apply apply, ConflictProvider conflicts)
    : state_(state), wire_(wire), apply_(std::move(apply)), conflicts_(std::move(conflicts)) {}

nlohmann::json ResponderRuntimeApi::statusJson() const {
  Json status = state_.toJson();
  Json conflicts = Json::array();
  if (conflicts_) {
    for (const PortConflictInfo& conflict : conflicts_())
      conflicts.push_back({{"protocol", conflict.protocol}, {"port", conflict.port}});
  }
  status["port_conflicts"] = std::move(conflicts);
  return status;
}

std::optional<AuthResponse> ResponderRuntimeApi::handle(const std::string& method,
                                                        const std::string& path,
                                                        const std::string& body) {
  if (!path.starts_with("/api/runtime")) return std::nullopt;
  if (method == "GET" && path == "/api/runtime") return jsonReply(200, statusJson());
  if (method == "PUT" && path.starts_with(kProtocolsPrefix))
    return setProtocol(std::string_view(path).substr(kProtocolsPrefix.size()), body);
  if (method == "PUT" && path == "/api/runtime/wire") return setWire(body);
  return jsonErrorReply(405, "Method Not Allowed");
}

std::optional<AuthResponse> ResponderRuntimeApi::setProtocol(std::string_view name,
                                                             const std::string& body) {
  const std::optional<Protocol> protocol = parseRuntimeProtocolName(name);
  if (!protocol) return jsonErrorReply(404, "Unknown protocol");
  const Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded()) return jsonErrorReply(400, "Invalid JSON body");
  auto enabled = request.is_object() ? request.find("enabled") : request.end();
  if (!request.is_object() || enabled == request.end() || !enabled->is_boolean())
    return jsonErrorReply(400, "Expected JSON object with boolean 'enabled'");
  if (!state_.setEnabled(*protocol, enabled->get<bool>()))
    return jsonErrorReply(409, "Protocol is disabled by configuration");
  if (!apply_ || !apply_(*protocol)) return jsonErrorReply(500, "Failed to apply protocol state");
  return jsonReply(200, statusJson());
}

AuthResponse ResponderRuntimeApi::setWire(const std::string& body) {
  const Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded()) return jsonErrorReply(400, "Invalid JSON body");
  if (!request.is_object()) return jsonErrorReply(400, "Expected JSON object");
  ResponderConfig::Wire wire = state_.wire();
  if (auto it = request.find("enabled"); it != request.end()) {
    if (!it->is_boolean()) return jsonErrorReply(400, "Field 'enabled' must be boolean");
    wire.enabled = it->get<bool>();
  }
  if (auto it = request.find("collision_policy"); it != request.end()) {
    if (!it->is_string()) return jsonErrorReply(400, "Field 'collision_policy' must be a string");
    const std::optional<Policy> policy = parseWireCollisionPolicy(it->get<std::string>());
    if (!policy) return jsonErrorReply(400, "Invalid collision_policy");
    wire.collisionPolicy = *policy;
  }
  const std::array<std::pair<const char*, uint32_t*>, 6> timings{{
      {"baud", &wire.baud},
      {"bits_per_slot", &wire.bitsPerSlot},
      {"break_us", &wire.breakMicros},
      {"mab_us", &wire.markAfterBreakMicros},
      {"responder_turnaround_us", &wire.responderTurnaroundMicros},
      {"queue_limit", &wire.queueLimit},
  }};
  for (const auto& [key, field] : timings) {
    auto it = request.find(key);
    if (it == request.end()) continue;
    // A value beyond 32 bits is refused, not cut to a different setting.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
      return jsonErrorReply(400, "Timing fields must be unsigned integers");
    *field = uint32_t(it->get<uint64_t>());
  }
  if (!state_.setWire(wire)) return jsonErrorReply(400, "Invalid wire simulation settings");
  wire_.setConfig(wire);
  return jsonReply(200, statusJson());
}
