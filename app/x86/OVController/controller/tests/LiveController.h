#pragma once

// A controller over the live sockets, made inside a network namespace and ticked every 10 ms
// on a thread of that namespace, the way the runtime's tick loop runs it: sockets and the
// bindings the tick makes belong to the namespace. When it goes it stops the ticker and
// destroys the controller inside the namespace.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "NetworkNamespace.h"
#include "OVController.h"

namespace controller_test {

class LiveController {
 public:
  // `prepare` runs in the namespace once the controller exists, before the first tick.
  LiveController(mx::test::NetworkNamespace& ns, const OVControllerPlatform& platform,
                 const std::function<void(OVController&)>& prepare = {})
      : ns_(ns) {
    ns_.run([&] {
      controller_ = std::make_unique<OVController>(platform);
      if (prepare) prepare(*controller_);
      ticker_ = std::thread([this] {
        while (!stop_.load()) {
          controller_->tick();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    });
  }
  ~LiveController() {
    stop_.store(true);
    if (ticker_.joinable()) ticker_.join();
    ns_.run([this] { controller_.reset(); });
  }
  LiveController(const LiveController&) = delete;
  LiveController& operator=(const LiveController&) = delete;

  OVController* operator->() const { return controller_.get(); }
  OVController& operator*() const { return *controller_; }

 private:
  mx::test::NetworkNamespace& ns_;
  std::unique_ptr<OVController> controller_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

}  // namespace controller_test
