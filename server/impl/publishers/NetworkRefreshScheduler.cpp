#include "NetworkRefreshScheduler.h"

#include <exception>

#include "INetworkController.h"
#include "OVLogging.h"

namespace mx::ws {

NetworkRefreshScheduler::NetworkRefreshScheduler(INetworkController& controller, int64_t periodMs,
                                                 AfterRefresh afterRefresh,
                                                 RuntimeActive runtimeActive, PublisherNow now)
    : controller_(controller),
      afterRefresh_(std::move(afterRefresh)),
      runtimeActive_(std::move(runtimeActive)),
      now_(now ? std::move(now) : PublisherNow(&PublisherClock::now)),
      task_([this] { runPass(); }, periodMs, "net-refresh") {}

NetworkRefreshScheduler::~NetworkRefreshScheduler() { stop(); }

void NetworkRefreshScheduler::start() { task_.start(); }
void NetworkRefreshScheduler::stop() { task_.stop(); }

void NetworkRefreshScheduler::runPass() {
  nameCurrentThread("net-refresh");
  if (runtimeActive_ && !runtimeActive_()) return;
  const auto started = now_();
  try {
    controller_.refreshNetwork();
    if (afterRefresh_) afterRefresh_();
  } catch (const std::exception& e) {
    OVLOG(4).error(e.what()).message("network-refresh: refresh error");
  } catch (...) {
    OVLOG(4).message("network-refresh: refresh error (unknown exception)");
  }
  const long long elapsed = elapsedMs(started, now_());
  if (elapsed >= kSlowRefreshMs)
    OVLOG(3).metadata("durationMs", elapsed).message("network-refresh: refreshNetwork was slow");
}

}  // namespace mx::ws
