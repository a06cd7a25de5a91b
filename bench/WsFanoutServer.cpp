// WebSocket fan-out under load: HttpCore with the real WsServer, router and store on
// loopback, and a publisher thread that sends one event to every subscriber of
// "network/bench" each second through WsServer::broadcast. bench/ws_fanout.py drives it.
// POST /bench/run {"seconds","bytes"} publishes and answers with the I/O thread's lag probe
// (how late a 100 ms timer fired: p50, p99, max in microseconds) and the server's peak RSS.
// Prints "listening on PORT" and runs until SIGINT or SIGTERM.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "HttpCore.h"
#include "WsEnvelope.h"
#include "WsRouter.h"
#include "WsServer.h"
#include "WsSubscriptionStore.h"

namespace {

namespace core = mx::http::core;
namespace ws = mx::ws;

// Accepts only "subscribe" and uses the envelope's op as the topic. Any other type, or a
// subscription the store refuses, gets the same BAD_TYPE error.
class SubscribeAdapter : public ws::IWsHandler {
 public:
  void handleEnvelope(const std::shared_ptr<ws::WsSession>& session, const ws::WsEnvelope& e,
                      ws::IWsSubscriptionStore& store) override {
    bool ok = e.type == "subscribe" && store.subscribe(e.op, session->id());
    session->send(
        ok ? ws::writeEnvelope(e.id, e.op, nlohmann::json{{"ack", "subscribed"}}, "response")
           : ws::makeErrorEnvelope(e.id, e.op, "BAD_TYPE", "Unsupported message type"));
  }
  // The adapter keeps nothing per session, so it has nothing to drop here.
  void onSessionClosed(const std::string&) override {}
};

// CPU seconds (user + system) of one thread of this process.
double threadCpuSeconds(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The thread name sits in parentheses and may itself hold spaces or a closing parenthesis, so
  // fields are counted from the last one. Skipping two characters lands on the state, which is
  // field 3; the user and system times are fields 14 and 15.
  auto close = text.rfind(')');
  // A thread id without a stat file leaves the text empty and ends here with 0.
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both times are in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the kernel's high-water mark for resident memory. It covers the process's whole life, so a
// later run also reports the peak of an earlier, larger one. Returns 0 if the entry is absent.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
    // Drops the rest of the line so that the next read starts at a label and not at a value.
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the port is 0, which lets the kernel choose a free one; the line printed
  // below tells the client which.
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  auto store = std::make_shared<ws::WsSubscriptionStore>();
  auto adapter = std::make_shared<SubscribeAdapter>();
  auto router = std::make_shared<ws::WsRouter>(adapter, nullptr, nullptr, nullptr);
  auto server = std::make_shared<ws::WsServer>(router, store);
  core::HttpCore http(core::ServerLimits{}, core::AccessPolicy{});
  http.setWebSocket(server->endpoint());

  // Guards lags and probing, which the probe callback writes on the I/O thread and the publisher
  // threads reset and read.
  std::mutex lagMutex;
  std::vector<std::int64_t> lags;
  bool probing = false;
  std::atomic<pid_t> ioThread{0};
  http.probeIoLag(std::chrono::milliseconds(100), [&](std::chrono::microseconds late) {
    // Only the thread itself can report its kernel id this way, so the callback stores it for the
    // publisher's CPU readings.
    ioThread = static_cast<pid_t>(::syscall(SYS_gettid));
    std::lock_guard lock(lagMutex);
    if (probing) lags.push_back(late.count());
  });

  std::vector<std::thread> publishers;
  http.router().add(
      {core::Method::Post}, "/bench/run", [&](const core::Request& q, core::Reply reply) {
        auto order = nlohmann::json::parse(q.body);
        int seconds = order.value("seconds", 60);
        std::size_t bytes = order.value("bytes", 100'000);
        // The run sleeps for its whole length, so it gets its own thread instead of blocking the
        // handler. The handler returns long before the answer is ready, so seconds, bytes and
        // reply are copied, while the objects captured by reference live in main.
        publishers.emplace_back([&, seconds, bytes, reply] {
          {
            std::lock_guard lock(lagMutex);
            lags.clear();
            probing = true;
          }
          std::string fill(bytes, 'x');
          double ioCpuBefore = threadCpuSeconds(ioThread);
          auto start = std::chrono::steady_clock::now();
          std::size_t recipients = 0;
          for (int i = 0; i < seconds; ++i) {
            auto frame = ws::writeEnvelope("", "network/bench",
                                           nlohmann::json{{"fill", fill}, {"seq", i}}, "event");
            // Looked up again for every event, so clients that join or leave during the run are
            // taken into account. The result reports the count at the last event.
            auto ids = store->subscribers("network/bench");
            recipients = ids.size();
            server->broadcast(ids, frame);
            // Waiting for a point counted from the start keeps the time spent broadcasting from
            // adding up: event 3 is followed by a wait until second 4, however long the sending
            // took.
            std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
          }
          double ioCpu = threadCpuSeconds(ioThread) - ioCpuBefore;
          std::vector<std::int64_t> sorted;
          {
            // Copies the samples under the lock and sorts them after releasing it, so that the
            // sort does not hold up the I/O thread's next probe and distort the lag.
            std::lock_guard lock(lagMutex);
            probing = false;
            sorted = lags;
          }
          std::sort(sorted.begin(), sorted.end());
          // Picks the sample at q times the count, rounded down and capped at the last index: with
          // 10 samples, 0.5 takes index 5 and 0.99 takes index 9.
          auto at = [&](double q) {
            return sorted.empty() ? 0
                                  : sorted[std::min(sorted.size() - 1,
                                                    static_cast<std::size_t>(q * sorted.size()))];
          };
          // The CPU share is a fraction of one core: 1.5 CPU seconds in a 60-second run give
          // 0.025.
          nlohmann::json result = {{"recipients", recipients},
                                   {"probes", sorted.size()},
                                   {"lag_p50_us", at(0.50)},
                                   {"lag_p99_us", at(0.99)},
                                   {"lag_max_us", sorted.empty() ? 0 : sorted.back()},
                                   {"peak_rss_kib", peakRssKiB()},
                                   {"io_cpu_share", ioCpu / seconds}};
          reply(core::Response::json(200, result.dump()));
        });
      });

  http.onShutdownSignal([&http] { http.quit(); });
  http.listen("127.0.0.1", port);
  std::printf("listening on %u\n", http.localPort());
  // Output to a pipe is buffered in blocks, so without the flush a driving script could wait for
  // this line indefinitely.
  std::fflush(stdout);
  http.run();
  // The publishers use main's locals, and destroying a joinable thread ends the process, so a run
  // still in progress is waited for to its end.
  for (auto& t : publishers) t.join();
  return 0;
}
