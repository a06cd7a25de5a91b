/*
 * Plays a device's HTTP pages: GET requests return JSON built from state in memory, and POST
 * requests change that state or run the owner's hooks. A request first passes the failure check,
 * which may replace the reply or delay it, and is then routed by method and path; an empty result
 * means that the request is not served here. The configuration fills the state at construction and
 * again on each later load. One mutex guards the state the pages show, and the hooks run with it
 * released.
 */
#include "TolvexDeviceEmulator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "TolvexRecordWriters.h"

using nimbrel::webui::AuthResponse;
using nlohmann::json;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

AuthResponse jsonPage(const json& value) {
  // Form texts are not checked for UTF-8; a bad byte is shown as U+FFFD, never refused.
  return {200, value.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType, {}};
}

AuthResponse text(int status, std::string body) { return {status, std::move(body), kTextType, {}}; }

// Gives 0 to 15 for a digit of either case, such as 11 for b, and -1 for any other character, by
// which urlDecode tells an escape from a stray percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key without a value gives an empty text and an absent key gives nullopt; setIdentify answers
// the two with different errors.
std::optional<std::string> formValue(const TolvexForm& form, const std::string& key) {
  const auto it = form.find(key);
  if (it == form.end()) return std::nullopt;
  return it->second;
}

// Leaves out untouched when formU16 refuses the text, and otherwise stores the low eight bits.
void formU8(const TolvexForm& form, const std::string& key, uint8_t& out) {
  uint16_t value = 0;
  if (formU16(form, key, value)) out = uint8_t(value);
}

std::string macText(const std::array<uint8_t, 6>& mac) {
  // Six pairs of digits, five colons and the terminating zero take exactly 18 characters.
  char buffer[18];
  std::snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return buffer;
}

}  // namespace

// Turns a plus sign into a space and %XX into one byte, so a+b%21 becomes "a b!". An escape that
// is cut short or has a wrong digit is copied as it stands.
std::string urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      // The loop's own step passes the percent sign, so only the two digits are skipped here.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits at & and at the first = before decoding, so an encoded %26 or %3D stays inside its key or
// value. A key without = gets an empty value, and the last of several equal keys wins.
TolvexForm parseFormBody(std::string_view body) {
  TolvexForm form;
  std::size_t start = 0;
  // After the last piece start is one past the size, which ends the loop. An empty body or a
  // trailing & gives one empty piece, which is skipped.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view piece = body.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    const std::string_view key = piece.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    form[urlDecode(key)] = urlDecode(value);
  }
  return form;
}

// Accepts exactly four decimal parts of one to three digits. An absent key and any other text give
// an empty IPv4, so callers test isEmpty() and get no separate error.
IPv4 formIpv4(const TolvexForm& form, const std::string& key) {
  const std::optional<std::string> value = formValue(form, key);
  if (!value || value->empty()) return IPv4();
  uint32_t address = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= value->size() || (*value)[i] != '.') return IPv4();
      ++i;
    }
    uint32_t octet = 0;
    std::size_t digits = 0;
    // Three digits keep octet at 999 or less. The fourth digit of 1234 is left over and fails the
    // check for a dot, or for the end of the text.
    while (i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9' && digits < 3) {
      octet = octet * 10 + uint32_t((*value)[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || octet > 255) return IPv4();
    address = (address << 8) | octet;
  }
  return i == value->size() ? IPv4(address) : IPv4();
}

// Returns false and leaves out alone when the key is absent or its text is empty, does not start
// with a number or goes beyond 32 bits. Text after the digits is ignored, so 12abc stores 12, and
// only the low 16 bits are kept, so 65537 stores 1.
bool formU16(const TolvexForm& form, const std::string& key, uint16_t& out) {
  const std::optional<std::string> value = formValue(form, key);
  if (!value || value->empty()) return false;
  // strtoull does not clear errno on success, so an ERANGE left from earlier would refuse a good
  // value.
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(value->c_str(), &end, 10);
  if (end == value->c_str() || errno == ERANGE || number > 0xFFFFFFFFull) return false;
  out = uint16_t(number);
  return true;
}

std::string ipv4ToText(IPv4 address) {
  return std::to_string(address.octet(0)) + "." + std::to_string(address.octet(1)) + "." +
         std::to_string(address.octet(2)) + "." + std::to_string(address.octet(3));
}

// Shows only the largest unit that fits, rounded down: 59 gives 59s, 3599 gives 59m and 90000
// gives 25h.
std::string formatUptime(uint64_t seconds) {
  if (seconds / 3600 >= 1) return std::to_string(seconds / 3600) + "h";
  if (seconds / 60 >= 1) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds) + "s";
}

// The clock may be null, and uptime is then 0; otherwise it is kept as a pointer and must outlive
// the emulator. The start time is taken only here, so loading a configuration later does not
// restart the uptime.
TolvexDeviceEmulator::TolvexDeviceEmulator(const ResponderConfig& config, TolvexEmulatorHooks hooks,
                                           const OVSystemTimeInterface* clock)
    : enabled_(config.tolvex.enabled),
      hooks_(std::move(hooks)),
      clock_(clock),
      startMicros_(clock != nullptr ? clock->nowMicros() : 0) {
  loadFromConfig(config);
}

// Starts the settings, ports, inputs and merge page afresh, so values posted to /save_setting are
// lost. The address, the identify state and the last error stay as they are.
void TolvexDeviceEmulator::loadFromConfig(const ResponderConfig& config) {
  std::lock_guard lock(mutex_);
  firmwareVersion_ = config.tolvex.firmwareVersion;
  webVersion_ = config.tolvex.webVersion;
  bootVersion_ = config.tolvex.bootVersion;
  rdmUid_ = config.rdmDevice.uid;
  settings_ = tolvex::DeviceSettings{};
  settings_.deviceName = config.tolvex.deviceName;
  settings_.deviceType = config.tolvex.deviceType;
  settings_.deviceId = config.tolvex.deviceId;
  settings_.globalRdmMode = config.rdmEnabled ? 1 : 0;
  ports_.clear();
  for (const ResponderConfig::ArtNetPort& entry : config.artNet.ports) {
    tolvex::DmxPort port;
    port.label.clear();
    port.universe = entry.universe;
    std::string direction = entry.direction;
    // std::tolower is defined only for EOF and the values of unsigned char, so a negative char
    // must be converted first.
    for (char& c : direction) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Every direction other than input, whatever its letter case, gives mode 2.
    port.mode = direction == "input" ? 1 : 2;
    port.rdm = config.rdmEnabled ? 1 : 0;
    ports_.push_back(port);
  }
  inputs_.clear();
  merge_ = tolvex::DmxMerge{};
}

void TolvexDeviceEmulator::setNetworkAddress(IPv4 address, IPv4 mask,
                                             const std::array<uint8_t, 6>& mac) {
  std::lock_guard lock(mutex_);
  ip_.ipaddress = ipv4ToText(address);
  ip_.netmask = ipv4ToText(mask);
  macText_ = macText(mac);
}

// Changes only what /Identify.json shows; the identify hook is not called.
void TolvexDeviceEmulator::clearIdentify() {
  std::lock_guard lock(mutex_);
  identify_ = false;
}

// Waits out a hold on the calling thread and then goes straight to route, so the failure check
// runs once per request.
std::optional<AuthResponse> TolvexDeviceEmulator::handle(const std::string& method,
                                                         const std::string& path,
                                                         const std::string& body) {
  TolvexHttpResult result = handleInProcess(method, path, body);
  if (result.held.count() == 0) return std::move(result.reply);
  // Only a listener thread of its own gets here, so holding it holds no one else.
  std::this_thread::sleep_for(result.held);
  return route(method, path, body);
}

// Hands a hold back to the caller instead of sleeping. The request has not been routed at that
// point, so a held POST has changed nothing yet.
TolvexHttpResult TolvexDeviceEmulator::handleInProcess(const std::string& method,
                                                       const std::string& path,
                                                       const std::string& body) {
  if (!enabled_) return {};
  // The check gets the path without its leading slash, save_info for /save_info, and a bare / is
  // not checked at all. If an outcome carries both a reply and a hold, the reply wins.
  if (hooks_.failureCheck && path.size() > 1) {
    TolvexFailureOutcome outcome = hooks_.failureCheck(path.substr(1));
    if (outcome.reply) return {std::move(outcome.reply), {}};
    if (outcome.hold.count() > 0) return {std::nullopt, outcome.hold};
  }
  return {route(method, path, body), {}};
}

// A hook that is not set counts as success, so the post still answers OK. Unknown paths and
// methods other than GET and POST give nullopt.
std::optional<AuthResponse> TolvexDeviceEmulator::route(const std::string& method,
                                                        const std::string& path,
                                                        const std::string& body) {
  if (!enabled_) return std::nullopt;
  if (method == "GET") return getPage(path);
  if (method != "POST") return std::nullopt;
  if (path == "/save_info") return saveInfo(body);
  if (path == "/save_setting") return saveSetting(body);
  if (path == "/Reboot_Device") {
    if (hooks_.reboot && !hooks_.reboot()) return text(500, "Failed to execute reboot action\n");
    return text(200, "OK\n");
  }
  if (path == "/Reset_Default") {
    if (hooks_.resetToDefaults && !hooks_.resetToDefaults()) {
      return text(500, "Failed to execute factory reset action\n");
    }
    return text(200, "OK\n");
  }
  if (path == "/set_identify") return setIdentify(body);
  return std::nullopt;
}

// Takes no lock, because getPage calls it while holding mutex_. A clock that has gone backwards
// gives 0, where the unsigned conversion would give a huge number.
uint64_t TolvexDeviceEmulator::uptimeSeconds() const {
  if (clock_ == nullptr) return 0;
  const int64_t elapsed = clock_->nowMicros() - startMicros_;
  return elapsed > 0 ? uint64_t(elapsed) / 1000000 : 0;
}

std::optional<AuthResponse> TolvexDeviceEmulator::getPage(const std::string& path) {
  // Held while the page is built, so a page never mixes values from before and after a post.
  std::lock_guard lock(mutex_);
  if (path == "/index.json") {
    char uid[16];
    // A manufacturer of 32752 and a device of 536870913 read 7FF0:20000001.
    std::snprintf(uid, sizeof uid, "%04X:%08X", unsigned(rdmUid_.manufacturerId),
                  unsigned(rdmUid_.deviceId));
    return jsonPage({{"FirmwareVer", firmwareVersion_},
                     {"BootVer", bootVersion_},
                     {"WebVer", webVersion_},
                     {"MACAddress", macText_},
                     {"RDMUID", uid},
                     {"OnTime", formatUptime(uptimeSeconds())}});
  }
  if (path == "/Setting.json") {
    const tolvex::DeviceSettings& s = settings_;
    return jsonPage({{"DeviceName", s.deviceName},
                     {"DeviceType", s.deviceType},
                     {"DeviceID", s.deviceId},
                     {"DisplayTimeout", s.displayTimeout},
                     {"DisplayBrightness", s.displayBrightness},
                     {"LEDBrightness", s.ledBrightness},
                     {"HomeScreenMode", s.homeScreenMode},
                     {"GlobalRDMmode", s.globalRdmMode},
                     {"PINMode", s.pinMode},
                     {"PinNum", s.pinNumber},
                     {"UniverseMode", s.universeMode},
                     {"ArtNetSyncMaster", s.artNetSyncMaster},
                     {"sACNSyncMaster", s.sacnSyncMaster},
                     {"signallossmode", s.signalLossMode},
                     {"signallossHoldtime", s.signalLossHoldTime},
                     {"signallossCueNUM", s.signalLossCueNumber},
                     {"signallossfadetime", s.signalLossFadeTime},
                     {"startupmode", s.startupMode},
                     {"startupCueNUM", s.startupCueNumber}});
  }
  if (path == "/Status.json") {
    // lastError is the text of the last refused /save_info, until a successful save of either kind
    // clears it.
    return jsonPage(
        {{"online", true}, {"lastError", lastError_}, {"uptime", uint32_t(uptimeSeconds())}});
  }
  if (path == "/IP.json") {
    return jsonPage({{"addressmode", 3},
                     {"ipaddress", ip_.ipaddress},
                     {"netmask", ip_.netmask},
                     {"gateway", ip_.gateway}});
  }
  if (path == "/DMXPorts.json") return jsonPage(json(ports_));
  if (path == "/DMXInputab.json") return jsonPage(json(inputs_));
  // The device client reads the merge page as "DMXInputMerger"; both spellings are answered.
  if (path == "/DMXInputmerger.json" || path == "/DMXInputMerger.json") {
    return jsonPage(json(merge_));
  }
  if (path == "/Identify.json") {
    // The device client reads "IdentifyStatus"; the same value goes under both spellings.
    const int status = identify_ ? 2 : 0;
    return jsonPage({{"identifyStatus", status}, {"IdentifyStatus", status}});
  }
  return std::nullopt;
}

// Checks the form, has the hook apply the address and only then records it, so after a failed
// apply /IP.json still shows the old address. The hook runs without the lock, which leaves it free
// to call setNetworkAddress.
AuthResponse TolvexDeviceEmulator::saveInfo(const std::string& body) {
  const TolvexForm form = parseFormBody(body);
  // Takes the lock itself, so it may be called only before the function's own lock further down.
  const auto fail = [this](int status, const char* error, const char* reply) {
    std::lock_guard lock(mutex_);
    lastError_ = error;
    return text(status, reply);
  };
  // An absent addressmode is not equal to "0" and passes, as does any other value.
  if (formValue(form, "addressmode") == "0") {
    return fail(400, "DHCP mode is not supported", "DHCP mode is not supported\n");
  }
  const IPv4 address = formIpv4(form, "ipaddress");
  const IPv4 mask = formIpv4(form, "netmask");
  if (address.isEmpty() || mask.isEmpty()) {
    return fail(400, "Invalid IP configuration", "Invalid IP configuration\n");
  }
  if (hooks_.applyNetwork && !hooks_.applyNetwork(address, mask)) {
    return fail(500, "IP configuration apply failed", "Failed to apply IP configuration\n");
  }
  std::lock_guard lock(mutex_);
  ip_.ipaddress = ipv4ToText(address);
  ip_.netmask = ipv4ToText(mask);
  lastError_.clear();
  return text(200, "OK\n");
}

// Each field is optional: one that is absent, or a number that cannot be read, keeps its old
// value, and the reply is still OK. The lock covers all the fields, so a page shows either the
// whole post or none of it.
AuthResponse TolvexDeviceEmulator::saveSetting(const std::string& body) {
  const TolvexForm form = parseFormBody(body);
  std::lock_guard lock(mutex_);
  tolvex::DeviceSettings& s = settings_;
  if (auto name = formValue(form, "DeviceName")) s.deviceName = *name;
  if (auto type = formValue(form, "DeviceType")) s.deviceType = *type;
  formU16(form, "DeviceID", s.deviceId);
  formU8(form, "DisplayTimeout", s.displayTimeout);
  formU8(form, "DisplayBrightness", s.displayBrightness);
  formU8(form, "LEDBrightness", s.ledBrightness);
  formU8(form, "HomeScreenMode", s.homeScreenMode);
  formU8(form, "GlobalRDMmode", s.globalRdmMode);
  formU8(form, "PINMode", s.pinMode);
  formU16(form, "PinNum", s.pinNumber);
  formU8(form, "UniverseMode", s.universeMode);
  formU8(form, "signallossmode", s.signalLossMode);
  formU16(form, "signallossHoldtime", s.signalLossHoldTime);
  formU16(form, "signallossCueNUM", s.signalLossCueNumber);
  formU16(form, "signallossfadetime", s.signalLossFadeTime);
  formU8(form, "startupmode", s.startupMode);
  formU16(form, "startupCueNUM", s.startupCueNumber);
  lastError_.clear();
  return text(200, "OK\n");
}

// Any number but zero turns identify on, so 1, 2 and -1 do the same and the page then shows 2.
// Empty text, text without a leading number and values outside 32 signed bits are refused before
// the state changes.
AuthResponse TolvexDeviceEmulator::setIdentify(const std::string& body) {
  const TolvexForm form = parseFormBody(body);
  const std::optional<std::string> value = formValue(form, "IdentifyStatus");
  if (!value) return text(400, "Missing IdentifyStatus field\n");
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(value->c_str(), &end, 10);
  if (end == value->c_str() || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
    return text(400, "Invalid IdentifyStatus value\n");
  }
  const bool on = number != 0;
  {
    // Released before the hook runs, so the hook may call clearIdentify.
    std::lock_guard lock(mutex_);
    identify_ = on;
  }
  if (hooks_.identify && !hooks_.identify(on)) {
    return text(500, "Failed to apply identify state\n");
  }
  return text(200, "OK\n");
}
