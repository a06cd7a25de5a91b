// marlix-server: the server program on the real lighting network (or a replayed capture).

#include <exception>
#include <iostream>
#include <string>

#include "OVConfig.h"
#include "OVLogging.h"
#include "ProductionPlatform.h"
#include "ServerBootstrap.h"
#include "ServerProgramOptions.h"

namespace {

int runServerProgram(int argc, char** argv) {
  const auto description = buildServerOptions();
  int exitCode = 0;
  const auto vm = parseCommandLine(argc, argv, description, exitCode, std::cout, std::cerr);
  if (!vm) return exitCode;

  OVConfig& config = OVConfig::instance();
  // Paths are bytes here: no code-page conversion.
  const std::string configPath = readConfigPathOption(*vm).string();
  if (configPath.empty()) {
    std::cout << "No configuration file specified. Using default values." << std::endl;
  } else if (!config.loadFromFile(configPath, std::cout)) {
    std::cout << "No valid configuration file at " << configPath << ". Using default values."
              << std::endl;
  }

  ServerBootstrapOptions options = resolveServerOptions(*vm, config);
  options.configPath = configPath;
  if (!validatePcapReplayOptions(options, std::cout, std::cerr)) return 1;

  ServerPlatformProviders providers = makeProductionPlatformProviders();
  ServerBootstrap bootstrap(config, std::move(options), std::move(providers));
  return bootstrap.run();
}

}  // namespace

int main(int argc, char** argv) {
  // A taken port or a store that will not open is a failed start, reported as such, never a
  // crash.
  try {
    return runServerProgram(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "Marlix server failed: " << e.what() << std::endl;
    OVLogging::LogBuilder(__FILE__, "main", __LINE__)
        .withLevel(4)
        .error(e.what())
        .message("Marlix server failed");
    return 1;
  }
}
