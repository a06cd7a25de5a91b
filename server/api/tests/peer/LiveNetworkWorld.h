#pragma once

// The whole controller and the network controller on live sockets inside a namespace, ticked
// every 10 ms as the runtime ticks them; optionally refreshed every second as the refresh
// scheduler does. Everything is stopped and released, inside the namespace, when it goes.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "BoostUdpFactory.h"
#include "NetworkController.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "OvNetworkManagers.h"
#include "SocketLayerFakes.h"

namespace mx::test {

class LiveNetworkWorld {
 public:
  LiveNetworkWorld(NetworkNamespace& ours, const std::string& link, IPv4 address,
                   bool refreshEverySecond)
      : ours_(ours) {
    links_.addLink(link, address, IPv4::fromOctets(255, 255, 255, 0));
    ours_.run([&] {
      OVControllerPlatform platform;
      platform.timeInterface = &time_;
      platform.udpFactory = &factory_;
      platform.socketMode = 0;
      platform.tolvexHttpClientFactory = [] { return std::unique_ptr<tolvex::IHttpClient>(); };
      controller_ = std::make_unique<OVController>(platform);
      managers_ = std::make_unique<OvNetworkManagers>(*controller_);
      view_ = NetworkController::createProduction(*managers_, std::nullopt, {});
      ticker_ = std::thread([this] {
        while (!stop_.load()) {
          controller_->tick();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      if (refreshEverySecond)
        refresher_ = std::thread([this] {
          while (!stop_.load()) {
            view_->refreshNetwork();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
          }
        });
    });
  }
  ~LiveNetworkWorld() {
    stop_ = true;
    if (refresher_.joinable()) refresher_.join();
    if (ticker_.joinable()) ticker_.join();
    view_.reset();
    ours_.run([&] { controller_.reset(); });
  }
  LiveNetworkWorld(const LiveNetworkWorld&) = delete;
  LiveNetworkWorld& operator=(const LiveNetworkWorld&) = delete;

  OvNetworkManagers& managers() { return *managers_; }
  OVController& controller() { return *controller_; }
  NetworkController& view() { return *view_; }

 private:
  NetworkNamespace& ours_;
  fakes::FakeLinkManager links_;
  OVConcreteSystemTime time_;
  BoostUdpFactory factory_;
  std::unique_ptr<OVController> controller_;
  std::unique_ptr<OvNetworkManagers> managers_;
  std::shared_ptr<NetworkController> view_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
  std::thread refresher_;
};

}  // namespace mx::test
