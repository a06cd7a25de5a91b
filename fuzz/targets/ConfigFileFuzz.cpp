// The configuration file: strict JSON of any shape, then the typed getters over it.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "FuzzSupport.h"
#include "OVConfig.h"

namespace {

// A plain array: it outlives the exit handler that removes the file.
char configFile[] = "/tmp/marlix-fuzz-config-XXXXXX";

// The static initializer runs on the first call only, so all later inputs share one file. mkstemp
// replaces the X's inside configFile itself, which therefore holds a usable path only once this
// function has run.
const char* configPath() {
  static const bool made = [] {
    int fd = mkstemp(configFile);
    // Only the unique name is needed, since each input reopens the file by path.
    if (fd >= 0) close(fd);
    std::atexit([] { std::remove(configFile); });
    return true;
  }();
  (void)made;
  return configFile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // Truncation drops the previous input's bytes. The inner block closes the stream, so that
    // everything is flushed before loadFromFile reads it.
    std::ofstream out(configPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  OVConfig config;
  std::ostringstream messages;
  const bool loaded = config.loadFromFile(configPath(), messages);
  // Loading must leave a message whether it succeeds or fails.
  MX_FUZZ_CHECK(!messages.str().empty());
  if (!loaded) {
    // A failed load must leave no partly read configuration behind.
    MX_FUZZ_CHECK(config.toJson().is_null());
    return 0;
  }
  // The results are dropped: the calls only have to survive members that are absent or of the
  // wrong type, and paths that are empty or made of dots.
  config.lookup("protocols.artnet.timeout_ms");
  config.lookup("");
  config.lookup("..");
  config.getBool("protocols.artnet.enabled", true);
  config.getInt("server.tick_interval_ms", 25);
  config.getString("logging.level", "info");
  config.getArtnetArtpollIntervalMs();
  config.getTolvexRefreshIntervalSResource(3);
  config.getProtocolColor("artnet");
  config.getProtocolOrder("rdm", 2);
  config.getRdmPollingPidsPidType("SENSOR_VALUE", "dynamic");
  config.getLoggingLevel();
  config.getDeviceProfilesPath();
  return 0;
}
