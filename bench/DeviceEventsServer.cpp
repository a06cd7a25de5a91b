// Device-update events under load: the real HttpServer on loopback (store, router, payload
// log, logging broadcaster, WsServer) and a tick-like thread that publishes completed requests
// through DeviceUpdateEventPublisher at a fixed rate. bench/device_events.py drives it.
// POST /bench/run {"seconds","rate"} publishes and answers with the publishing call's time on
// that thread (p50, p99, max in microseconds), the events sent and the subscribers at the end.
// A second argument "log" installs a logger at the server's default level (info) whose
// appender drops every record: the publishing call then builds and hands over its record as
// the real server does, without the console and file writes.
// Prints "listening on PORT" and runs until SIGINT or SIGTERM.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <vector>

#include "DeviceUpdateEventPublisher.h"
#include "HttpServer.h"
#include "IWsHandler.h"
#include "IWsSubscriptionStore.h"
#include "OVLogger.h"
#include "WsEnvelope.h"

namespace {

namespace ws = mx::ws;

// Subscriptions only: the device topics without a device core behind them.
class SubscribeAdapter : public ws::IWsHandler {
 public:
  void handleEnvelope(const std::shared_ptr<ws::WsSession>& session, const ws::WsEnvelope& e,
                      ws::IWsSubscriptionStore& store) override {
    bool ok = e.type == "subscribe" && store.subscribe(e.op, session->id());
    session->send(
        ok ? ws::writeEnvelope(e.id, e.op, nlohmann::json{{"ack", "subscribe"}}, "response")
           : ws::makeErrorEnvelope(e.id, e.op, "BAD_TYPE", "Unsupported message type"));
  }
  void onSessionClosed(const std::string&) override {}
};

class DroppingAppender : public OVLogging::Appender {
 public:
  void write(const OVLogging::Record&) override {}
};

std::int64_t threadCpuNanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

PropertyUpdateRecord completedRecord(int sequence) {
  PropertyUpdateRecord record;
  record.requestId = "bench-" + std::to_string(sequence);
  record.deviceId = "3f2a9c1e-5b7d-4e8f-a1c2-0d9e8f7a6b5c";
  record.property = DevicePropertyType::rdmDeviceLabel;
  record.event = "api.device.property_change";
  record.status = "completed";
  record.outcome = RequestStatus::Succeeded;
  record.fields = {{"deviceLabel", RequestStatus::Succeeded, ""}};
  record.startedAt = 17'000'000'000'000'000;
  record.completedAt = record.startedAt + 4'000'000;
  record.completed = true;
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  static DroppingAppender dropping;
  if (argc > 2 && std::string_view(argv[2]) == "log")
    OVLogging::Logger::init(OVLogging::Severity::info, &dropping);
  mx::http::HttpServer server(nullptr);
  mx::http::HttpServer::WebSocketApi api;
  api.device = std::make_shared<SubscribeAdapter>();
  server.installWebSocketApi(std::move(api));
  auto store = server.subscriptionStore();
  auto broadcaster = server.broadcaster();
  ws::DeviceUpdateEventPublisher publisher(store.get(), broadcaster.get());

  std::vector<std::thread> publishers;
  server.addRouteGroup([&](mx::http::core::Router& router) {
    router.add({mx::http::core::Method::Post}, "/bench/run",
               [&](const mx::http::core::Request& q, mx::http::core::Reply reply) {
                 auto order = nlohmann::json::parse(q.body);
                 const int seconds = order.value("seconds", 60);
                 const int rate = order.value("rate", 200);
                 publishers.emplace_back([&, seconds, rate, reply] {
                   using clock = std::chrono::steady_clock;
                   const int total = seconds * rate;
                   std::vector<std::int64_t> costs;
                   costs.reserve(total);
                   // The thread's own CPU time beside the wall time: the difference is time
                   // the thread waited or was preempted.
                   std::vector<std::int64_t> cpuCosts;
                   cpuCosts.reserve(total);
                   const auto start = clock::now();
                   const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
                   for (int i = 0; i < total; ++i) {
                     // Built before the clock starts, as the tracker hands over a copy.
                     const PropertyUpdateRecord record = completedRecord(i);
                     // The CPU clock is a system call: read outside the wall-clock window.
                     const std::int64_t cpuBefore = threadCpuNanos();
                     const auto before = clock::now();
                     publisher.publishCompleted(record);
                     const auto after = clock::now();
                     cpuCosts.push_back(threadCpuNanos() - cpuBefore);
                     costs.push_back(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(after - before)
                             .count());
                     std::this_thread::sleep_until(start + period * (i + 1));
                   }
                   std::sort(costs.begin(), costs.end());
                   std::sort(cpuCosts.begin(), cpuCosts.end());
                   auto quantile = [](const std::vector<std::int64_t>& sorted, double q) {
                     return sorted.empty()
                                ? 0.0
                                : sorted[std::min(sorted.size() - 1,
                                                  static_cast<std::size_t>(q * sorted.size()))] /
                                      1000.0;
                   };
                   auto at = [&](double q) { return quantile(costs, q); };
                   nlohmann::json result = {
                       {"events", total},
                       {"subscribers", store->subscribers(ws::kDeviceUpdateTopic).size()},
                       {"publish_p50_us", at(0.50)},
                       {"publish_p99_us", at(0.99)},
                       {"publish_max_us", costs.empty() ? 0.0 : costs.back() / 1000.0},
                       {"publish_cpu_p50_us", quantile(cpuCosts, 0.50)},
                       {"publish_cpu_p99_us", quantile(cpuCosts, 0.99)}};
                   reply(mx::http::core::Response::json(200, result.dump()));
                 });
               });
  });
  server.installShutdownSignalHandlers([&server] { server.quit(); });
  std::thread announce([&] {
    std::printf("listening on %u\n", server.waitUntilListening(std::chrono::seconds(10)));
    std::fflush(stdout);
  });
  server.run(port, "127.0.0.1", 1);
  announce.join();
  for (auto& t : publishers) t.join();
  return 0;
}
