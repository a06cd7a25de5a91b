#pragma once

// The web UI's runtime switches: the protocols it may turn off and on again, the simulated
// line's timing, and the UDP ports another program shares. Nothing here is written to the
// configuration file; a rebuilt device starts from its configuration again.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AuthTypes.h"
#include "ResponderConfig.h"
#include "nlohmann/json_fwd.hpp"

class SimulatedDmxWire;

// A UDP port of the device that another program on the computer also holds.
struct PortConflictInfo {
  std::string protocol;
  uint16_t port = 0;
  friend bool operator==(const PortConflictInfo&, const PortConflictInfo&) = default;
};

class ResponderRuntimeState {
 public:
  enum class Protocol : uint8_t { ArtNet = 0, Llrp = 1, Tolvex = 2 };
  struct Switch {
    bool configured = false;  // fixed for the life of the device
    bool enabled = false;
  };

  ResponderRuntimeState(bool artNet, bool llrp, bool tolvex, const ResponderConfig::Wire& wire);

  Switch get(Protocol protocol) const;
  // False for a protocol the configuration leaves off (or no protocol of the three).
  bool setEnabled(Protocol protocol, bool enabled);
  ResponderConfig::Wire wire() const;
  // False, storing nothing, for a zero baud or bits per slot, or queue_new with no queue.
  bool setWire(const ResponderConfig::Wire& wire);
  nlohmann::json toJson() const;

 private:
  mutable std::mutex mutex_;
  std::array<Switch, 3> switches_;
  ResponderConfig::Wire wire_;
};

// Lower case, "-" and " " as "_": "Art-Net" is art_net.
std::optional<ResponderRuntimeState::Protocol> parseRuntimeProtocolName(std::string_view word);
const char* wireCollisionPolicyName(ResponderConfig::WireCollisionPolicy policy);

class ResponderRuntimeApi {
 public:
  using Apply = std::function<bool(ResponderRuntimeState::Protocol)>;
  using ConflictProvider = std::function<std::vector<PortConflictInfo>()>;

  ResponderRuntimeApi(ResponderRuntimeState& state, SimulatedDmxWire& wire, Apply apply,
                      ConflictProvider conflicts);

  // GET /api/runtime, PUT /api/runtime/protocols/<name>, PUT /api/runtime/wire; 405 for any
  // other request under /api/runtime; nothing for other paths.
  std::optional<nimbrel::webui::AuthResponse> handle(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& body);
  nlohmann::json statusJson() const;

 private:
  std::optional<nimbrel::webui::AuthResponse> setProtocol(std::string_view name,
                                                          const std::string& body);
  nimbrel::webui::AuthResponse setWire(const std::string& body);

  ResponderRuntimeState& state_;
  SimulatedDmxWire& wire_;
  Apply apply_;
  ConflictProvider conflicts_;
};
