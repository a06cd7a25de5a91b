#pragma once

// The Tolvex node a simulated device poses as: the JSON pages the controller's Tolvex client
// reads and the form posts it sends, answered from state kept in memory. Effects that matter
// to the rest of the device (address, reboot, factory reset, identify) go out through hooks,
// which are always called without the emulation's lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AuthTypes.h"
#include "IPv4.h"
#include "OVSystemTimeInterface.h"
#include "ResponderConfig.h"
#include "TolvexDeviceRecords.h"
#include "TolvexDmxRecords.h"

// What a failure rule makes of one request: a reply in place of the page, or a hold before
// the page is answered as usual, or (neither) nothing at all.
struct TolvexFailureOutcome {
  std::optional<nimbrel::webui::AuthResponse> reply;
  std::chrono::milliseconds hold{0};
};

struct TolvexEmulatorHooks {
  std::function<bool(IPv4 address, IPv4 mask)> applyNetwork;
  std::function<bool()> reboot;
  std::function<bool()> resetToDefaults;
  std::function<bool(bool on)> identify;
  // Asked with the request path without its leading "/"; it decides and never sleeps.
  std::function<TolvexFailureOutcome(const std::string& target)> failureCheck;
};

struct TolvexEmulatedIpConfig {
  std::string ipaddress;
  std::string netmask;
  std::string gateway;  // nothing sets it
};

// An in-process request: its reply, or a hold after which the caller completes it with
// `TolvexDeviceEmulator::route` (so that no caller's thread sleeps in the emulation).
struct TolvexHttpResult {
  std::optional<nimbrel::webui::AuthResponse> reply;
  std::chrono::milliseconds held{0};
};

class TolvexDeviceEmulator {
 public:
  TolvexDeviceEmulator(const ResponderConfig& config, TolvexEmulatorHooks hooks,
                       const OVSystemTimeInterface* clock);

  void loadFromConfig(const ResponderConfig& config);
  void setNetworkAddress(IPv4 address, IPv4 mask, const std::array<uint8_t, 6>& mac);
  void clearIdentify();

  // The listener's road: a hold sleeps the calling (listener) thread. No value: not a page or
  // post of the emulation, or the emulation is disabled.
  std::optional<nimbrel::webui::AuthResponse> handle(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& body);
  // The in-process road: a hold is handed back instead of slept.
  TolvexHttpResult handleInProcess(const std::string& method, const std::string& path,
                                   const std::string& body);
  // The pages and posts themselves, past the failure check.
  std::optional<nimbrel::webui::AuthResponse> route(const std::string& method,
                                                    const std::string& path,
                                                    const std::string& body);

  bool enabled() const { return enabled_; }

 private:
  std::optional<nimbrel::webui::AuthResponse> getPage(const std::string& path);
  nimbrel::webui::AuthResponse saveInfo(const std::string& body);
  nimbrel::webui::AuthResponse saveSetting(const std::string& body);
  nimbrel::webui::AuthResponse setIdentify(const std::string& body);
  uint64_t uptimeSeconds() const;

  std::mutex mutex_;
  const bool enabled_;
  bool identify_ = false;
  TolvexEmulatorHooks hooks_;
  const OVSystemTimeInterface* clock_;
  int64_t startMicros_ = 0;
  std::string firmwareVersion_;
  std::string webVersion_;
  std::string bootVersion_;
  RdmUid rdmUid_;
  tolvex::DeviceSettings settings_;
  TolvexEmulatedIpConfig ip_;
  std::vector<tolvex::DmxPort> ports_;
  std::vector<tolvex::DmxInput> inputs_;
  tolvex::DmxMerge merge_;
  std::string macText_;
  std::string lastError_;
};

using TolvexForm = std::map<std::string, std::string>;

// "a=1&b=x+y": pieces split at "&", empty pieces skipped, the last of a repeated key kept.
TolvexForm parseFormBody(std::string_view body);
// "+" to a space, "%" and two hex digits to that byte; any other "%" stays.
std::string urlDecode(std::string_view text);
// Dotted decimal with one to three digits a part (the Tolvex client zero-pads them); 0 when
// absent, empty or not an address.
IPv4 formIpv4(const TolvexForm& form, const std::string& key);
// As strtoul reads it, then the low 16 bits; false when absent, empty, without digits or
// beyond 32 bits.
bool formU16(const TolvexForm& form, const std::string& key, uint16_t& out);
std::string ipv4ToText(IPv4 address);
// Only the largest unit, truncated: "1h", "2m", "59s".
std::string formatUptime(uint64_t seconds);
