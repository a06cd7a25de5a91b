#pragma once

// The venue scene: the one JSON document that describes the demo's simulated rig (its subnet
// and link conditions, the fifteen devices with their responder configurations, four groups
// and five DMX generators). It is read once, validated, and then kept as a JSON value; every
// user reads the keys it needs. These are the operations on that document.
//
// Every failure is a std::runtime_error with a fixed text, or the JSON library's own error for
// a missing key, a wrong type or bad syntax.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "IPv4.h"
#include "JsonDepthLimit.h"

namespace mx::demo {

namespace DemoVenueScene {

// A scene nested deeper than this is refused when it is read: copying and printing a JSON
// value recurse once per level.
constexpr int kMaxNestingDepth = kJsonDepthLimit;

// Opens, reads and validates the scene file.
nlohmann::json load(const std::filesystem::path& path);
// Reads one JSON value from the stream (text after it is not examined) and validates it.
nlohmann::json read(std::istream& in);
// Throws the message of the first rule the scene breaks.
void validate(const nlohmann::json& scene);

// Four decimal numbers separated by "."; leading blanks and any text after the fourth number
// are accepted, a number above 255 is not.
IPv4 parseIpv4(std::string_view text);
// "7ff0:00000001" from {"uid": {"manufacturer": 0x7FF0, "device_id": 1}}.
std::string formatRdmUid(const nlohmann::json& rdmIdentity);
// "rdm:" and the device's "rdmUid" in upper case: the server's stable key of the device.
std::string stableDeviceKey(const nlohmann::json& device);

// The "uiUuid" of the first device whose stable key is `key` (compared as given).
std::optional<std::string> uiUuidForStableKey(const nlohmann::json& scene, std::string_view key);
// The "mac" of the first device whose "ip" is exactly `ip`.
std::optional<std::string> macForIp(const nlohmann::json& scene, std::string_view ip);
std::string deviceUuidById(const nlohmann::json& scene, std::string_view deviceId);
std::string groupIdByName(const nlohmann::json& scene, std::string_view groupName);
// The "universe" of the first generator of `protocol` (a generator without "protocol" is an
// Art-Net one).
int64_t generatorUniverse(const nlohmann::json& scene, std::string_view protocol);

// The member, or null when absent; a holder that is no object raises the JSON library's type
// error, as reading a member of it with a default does.
const nlohmann::json* findMember(const nlohmann::json& holder, const char* key);

// A scene number as a signed 64-bit integer: integers and booleans as the JSON library
// converts them, floating-point values truncated; a floating-point value beyond 64 bits fails
// with "Invalid demo venue number: " and the value. Any other type raises the library's type
// error.
int64_t integerOf(const nlohmann::json& value);

}  // namespace DemoVenueScene

// One widget of the demo dashboard.
nlohmann::json makeDashboardWidget(const std::string& id, const std::string& type,
                                   const std::string& title, const nlohmann::json& config,
                                   int column, int row, int width, int height, int order);

}  // namespace mx::demo
