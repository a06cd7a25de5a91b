// A 1 GiB image upload over loopback through the real HTTP server into the upload route, with
// curl streaming a sparse file as the client. Reports the throughput and how late a closure
// posted to the handler thread every 10 ms ran meanwhile (the handler thread must stay free
// while the body streams to disk).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "DeviceHttpOV.h"
#include "FakeDeviceCore.h"
#include "HttpServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_TolvexUpload1GiB(benchmark::State& state) {
  fs::path root = fs::temp_directory_path() / ("mx-bench-upload-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("MARLIX_WRITABLE_ROOT", root.c_str(), 1);
  fs::path image = root / "image.bin";
  fs::resize_file((std::ofstream(image), image), mx::http::kTolvexUploadFileLimit);

  mx::test::FakeDeviceCore core;
  core.keepUploads = false;
  mx::http::HttpServer server(nullptr);
  server.addRouteGroup([&core](mx::http::core::Router& router) {
    mx::http::registerMultipartUploadRoutes(router,
                                            std::make_shared<mx::http::DeviceHttpOV>(core, core));
  });
  std::thread runner([&server] { server.run(0, "127.0.0.1", 1); });
  std::uint16_t port = server.waitUntilListening(std::chrono::seconds(5));
  std::string command = "curl -s -o /dev/null -F 'file=@" + image.string() +
                        ";filename=fw.bin' http://127.0.0.1:" + std::to_string(port) +
                        "/api/device/0f1e2d3c-4b5a-4697-8a7b-6c5d4e3f2a1b/tolvex/firmware-upload";

  // range(0) == 0: the prober alone, the machine's own scheduling lag as the baseline.
  bool upload = state.range(0) != 0;
  std::vector<std::int64_t> lags;
  for (auto _ : state) {
    std::atomic<bool> running{true};
    std::thread prober([&] {
      while (running) {
        auto posted = Clock::now();
        std::atomic<std::int64_t> lag{-1};
        server.post([&] {
          lag =
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - posted).count();
        });
        while (lag < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        lags.push_back(lag);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    int rc = upload ? std::system(command.c_str()) : 0;
    if (!upload) std::this_thread::sleep_for(std::chrono::seconds(3));
    running = false;
    prober.join();
    if (rc != 0) state.SkipWithError("curl failed");
  }
  if (upload)
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(mx::http::kTolvexUploadFileLimit));
  std::sort(lags.begin(), lags.end());
  auto at = [&](double q) {
    return lags.empty()
               ? 0.0
               : static_cast<double>(lags[static_cast<std::size_t>(q * (lags.size() - 1))]) /
                     1000.0;
  };
  state.counters["lag_p50_ms"] = at(0.5);
  state.counters["lag_p99_ms"] = at(0.99);
  state.counters["lag_max_ms"] = at(1.0);
  server.quit();
  runner.join();
  fs::remove_all(root);
}
BENCHMARK(BM_TolvexUpload1GiB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
