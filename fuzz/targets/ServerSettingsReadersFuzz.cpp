// The server settings object as stored or sent by a client: any JSON through the tolerant
// readers, which must keep their ranges, and the interface list writer, which either stores
// the normalised list or throws the type error and changes nothing.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "FuzzSupport.h"
#include "ServerSettingsReaders.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json settings = mx::parseJsonOrDiscarded(mx::fuzz::textOf(data, size));
  if (settings.is_discarded()) return 0;

  for (uint8_t code : {uint8_t(0), uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(4), uint8_t(7),
                       uint8_t(8), uint8_t(255)}) {
    const int32_t mode = readProtocolMode(settings, code, -1);
    MX_FUZZ_CHECK(mode >= -1 && mode <= 2);
  }
  const int32_t seconds = readStartupDiscoveryDuration(settings, -1);
  MX_FUZZ_CHECK(seconds == -1 || (seconds >= 0 && seconds <= 300));

  for (const char* key : {kDisabledInterfaceNamesKey, kPendingDisabledInterfaceNamesKey}) {
    const std::vector<std::string> names = readNetworkInterfaceSettings(settings, key);
    MX_FUZZ_CHECK(std::is_sorted(names.begin(), names.end()));
    MX_FUZZ_CHECK(std::adjacent_find(names.begin(), names.end()) == names.end());
    MX_FUZZ_CHECK(std::find(names.begin(), names.end(), "") == names.end());
    MX_FUZZ_CHECK(hasNetworkInterfacesArray(settings, key) || names.empty());

    json written = settings;
    try {
      writeNetworkInterfaceSettings(written, key, {"eth1", "", "eth0", "eth1"});
    } catch (const json::type_error& error) {
      MX_FUZZ_CHECK(error.id == 305);
      MX_FUZZ_CHECK(written == settings);
      continue;
    }
    MX_FUZZ_CHECK(hasNetworkInterfacesArray(written, key));
    MX_FUZZ_CHECK(readNetworkInterfaceSettings(written, key) ==
                  (std::vector<std::string>{"eth0", "eth1"}));
  }
  return 0;
}
