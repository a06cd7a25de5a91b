// responder-host CONFIG.json: one simulated device on the host's own links and sockets, for
// the peer tests that put it in a network namespace beside a real controller. Prints
// "responder-host ready" once the device runs; SIGTERM or SIGINT stops it.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "BoostUdpFactory.h"
#include "ConsoleAppender.h"
#include "OVLogging.h"
#include "OVX86NetworkLinkManager.h"
#include "ResponderApp.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: responder-host CONFIG.json\n";
    return 2;
  }
  // Every thread started from here on leaves the stop signals to the waiting thread below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  OVLogging::ConsoleAppender console(stderr);
  OVLogging::Logger::init(OVLogging::Severity::info, &console);

  std::ifstream file(argv[1]);
  std::ostringstream text;
  text << file.rdbuf();
  const nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!file || json.is_discarded()) {
    std::cerr << "responder-host: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::optional<ResponderConfig> config = ResponderConfig::loadJson(json, argv[1], std::cerr);
  if (!config) return 2;

  OVX86NetworkLinkManager links;
  OVNetworkLinkManagerInterface::setInstance(&links);
  BoostUdpFactory sockets;
  ResponderPlatform platform;
  platform.networkLinkManager = &links;
  platform.udpFactory = &sockets;
  platform.socketMode = 0;  // per-link sockets, as on a real host
  platform.startHttpListeners = true;

  int result = 0;
  {
    ResponderApp app(std::move(*config), platform);
    std::ostringstream errors;
    if (!app.init(errors)) {
      std::cerr << "Responder init failed: " << errors.str();
      result = 1;
    } else {
      std::atomic<bool> signalled{false};
      std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        signalled = true;
        app.requestStop();
      });
      std::cout << "responder-host ready" << std::endl;
      app.run();
      // A stop that came from elsewhere still releases the waiting thread.
      if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
      stopper.join();
    }
  }
  OVNetworkLinkManagerInterface::setInstance(nullptr);
  return result;
}
