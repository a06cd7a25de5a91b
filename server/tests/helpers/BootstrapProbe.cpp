// A server process for the start-up tests: ServerBootstrap::run over a controller on the
// socket layer's fakes. Arguments: port, runtime start mode, then flags
// ("throw-controller", "demo", "parent=PID", "sentry", "demo-child=PROGRAM:PORT", the demo
// server's program and listen port). A failure of run is written as one line
// "run threw: TEXT" to standard error, followed by the names of the threads still running.

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ControllerTestPlatform.h"
#include "DemoLifecycleService.h"
#include "OVConcreteSystemTime.h"
#include "OVConfig.h"
#include "OVController.h"
#include "OVLogging.h"
#include "OVX86NetworkLinkManager.h"
#include "ServerBootstrap.h"
#include "SocketLayerFakes.h"

namespace {

// Each numeric folder under /proc/self/task is one thread, and its comm file holds the name, cut
// by the kernel to 15 bytes. The run tests match the printed line exactly, so its format must stay
// "threads:" followed by space-separated names.
void printThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  std::cerr << "threads:";
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    std::cerr << " " << name;
  }
  closedir(tasks);
  std::cerr << std::endl;
}

// Writes the platform hooks into the server's own log, where the tests can check their order
// against the server's records.
void hookRecord(const char* text) {
  OVLogging::LogBuilder(__FILE__, "BootstrapProbe", __LINE__).withLevel(2).message(text);
}

}  // namespace

// Exit codes tell the outcomes apart: 2 for too few arguments, 3 for an exception out of the
// bootstrap, otherwise whatever run returns.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: mx_bootstrap_probe PORT MODE [flags]" << std::endl;
    return 2;
  }
  ServerBootstrapOptions options;
  options.listenPort = static_cast<uint16_t>(std::stoi(argv[1]));
  options.consoleLogEnabled = false;
  // The session id becomes part of the log's file name; the run tests read
  // marlix-server-probe.log.
  options.sessionId = "probe";
  bool throwController = false;
  std::string demoChild;
  ServerPlatformProviders providers;
  providers.runtimeStartMode = std::stoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "throw-controller") throwController = true;
    if (flag == "demo") providers.demoModeSupported = true;
    if (flag.rfind("parent=", 0) == 0) options.parentPid = std::stoll(flag.substr(7));
    if (flag == "sentry") options.sentryEnabled = true;
    // The offset 11 is the length of "demo-child=", as 7 is that of "parent=" above.
    if (flag.rfind("demo-child=", 0) == 0) demoChild = flag.substr(11);
  }

  // Static storage keeps the clock and the socket factory alive until the process exits, longer
  // than the controllers built on them.
  static OVConcreteSystemTime clock;
  static fakes::FakeUdpSocketFactory sockets;
  // Reports no links at all, so the host's own adapters play no part.
  providers.createNetworkLinkManager = [] {
    return std::make_unique<OVX86NetworkLinkManager>(
        [] { return std::vector<OVX86NetworkLink>{}; });
  };
  providers.createController = [throwController](const ServerBootstrapOptions&,
                                                 const OVConfig&) -> std::unique_ptr<OVController> {
    if (throwController) throw std::runtime_error("controller provider failed");
    return std::make_unique<OVController>(
        controller_test::fakePlatform(clock, sockets, [] { return int64_t(0); }));
  };
  providers.stopPlatform = [] { hookRecord("probe: stopPlatform"); };
  providers.releasePlatform = [] { hookRecord("probe: releasePlatform"); };

  try {
    // Declared inside the try block so that it is destroyed before the handler runs; printThreads
    // then lists only threads that outlived it.
    ServerBootstrap bootstrap(OVConfig::instance(), options, providers);
    if (!demoChild.empty()) {
      ServerBootstrapExtensions extensions;
      extensions.adjustDemoOptions = [demoChild](DemoLifecycleOptions& demo) {
        // Splitting at the last colon lets the program path contain colons itself:
        // "/tmp/a:b.py:5000" gives "/tmp/a:b.py" and 5000.
        const auto colon = demoChild.rfind(':');
        demo.executablePath = demoChild.substr(0, colon);
        demo.listenPort = static_cast<uint16_t>(std::stoi(demoChild.substr(colon + 1)));
        demo.readinessPollIntervalMs = 100;
      };
      bootstrap.setExtensions(std::move(extensions));
    }
    return bootstrap.run();
  } catch (const std::exception& e) {
    std::cerr << "run threw: " << e.what() << std::endl;
    printThreads();
    return 3;
  }
}
