#pragma once

// A controller on live sockets inside a test's network namespace, one socket per link,
// ticked every 10 ms on real time on its own thread until destroyed.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "NetworkNamespace.h"
#include "OVController.h"

namespace gateway_peer {

inline std::unique_ptr<tolvex::IHttpClient> noHttpClients() { return nullptr; }

class LiveController {
 public:
  LiveController(mx::test::NetworkNamespace& ns, OVSystemTimeInterface& time,
                 UdpSocketFactory& factory)
      : ns_(ns) {
    ns_.run([&] {
      OVControllerPlatform platform;
      platform.timeInterface = &time;
      platform.udpFactory = &factory;
      platform.tolvexHttpClientFactory = noHttpClients;
      controller_ = std::make_unique<OVController>(platform);
      ticker_ = std::thread([this] {
        while (!stop_.load()) {
          controller_->tick();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    });
  }
  ~LiveController() {
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
    ns_.run([&] { controller_.reset(); });
  }
  OVController* get() { return controller_.get(); }

 private:
  mx::test::NetworkNamespace& ns_;
  std::unique_ptr<OVController> controller_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

}  // namespace gateway_peer
