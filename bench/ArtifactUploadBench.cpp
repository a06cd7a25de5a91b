// Memory of one streamed artifact upload: a 300 MB sparse capture PUT to a loopback endpoint
// that discards what it reads. Reports how far the peak resident size grew (VmHWM).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ArtifactUploader.h"

namespace {

// Runs uploader and receiving server in one process and compares that process's peak memory before
// and after the uploads. The server, on its own thread, must drop each chunk as it comes, since a
// body kept there would count as the uploader's memory. VmHWM is a high-water mark that does not
// sink when memory is freed, so only its growth is reported; without that line the function gives
// 0.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_SparseCaptureUpload(benchmark::State& state) {
  const std::filesystem::path capture =
      std::filesystem::temp_directory_path() / "marlix-bench-sparse-capture.pcap";
  {
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // ftruncate sets the length without writing data, so the file reads as 300,000,000 zero bytes
    // but takes up almost no disk space.
    if (fd < 0 || ::ftruncate(fd, 300L * 1000 * 1000) != 0) {
      state.SkipWithError("cannot make the sparse capture");
      return;
    }
    ::close(fd);
  }
  httplib::Server server;
  server.Put(".*", [](const httplib::Request&, httplib::Response& response,
                      const httplib::ContentReader& reader) {
    size_t received = 0;
    reader([&](const char*, size_t length) {
      // Returning true asks for the next chunk; the total ends up in the returned url, 300000000
      // for a complete upload.
      received += length;
      return true;
    });
    response.set_content(R"({"url":"https://artifacts.test/)" + std::to_string(received) + "\"}",
                         "application/json");
  });
  // The port is bound before the thread starts, because the DSN below needs its number.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  ArtifactUploader::configureFromDsn("http://key@127.0.0.1:" + std::to_string(port) + "/1");

  const long before = peakResidentKiB();
  int round = 0;
  for (auto _ : state) {
    const auto url =
        ArtifactUploader::uploadFile("bench", "session-" + std::to_string(round++), "capture.pcap",
                                     capture, "application/octet-stream", "pcap");
    if (!url) state.SkipWithError("upload refused");
  }
  // VmHWM is in KiB, so a growth of 5120 shows as 5.
  state.counters["VmHWM_growth_MiB"] = double(peakResidentKiB() - before) / 1024.0;
  state.SetBytesProcessed(int64_t(state.iterations()) * 300L * 1000 * 1000);
  // stop makes listen_after_bind return; without it join would wait forever.
  server.stop();
  serving.join();
  std::filesystem::remove(capture);
}
BENCHMARK(BM_SparseCaptureUpload)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
