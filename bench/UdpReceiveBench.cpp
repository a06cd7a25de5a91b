// How many 530-byte datagrams per second one live socket on loopback receives and hands to
// its receive handler (the receive thread is one core; the sender runs on another).
//
// The sender keeps at most a window of datagrams in flight, so the kernel never drops one
// and every datagram sent is one the handler saw.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BoostUdpSocket.h"
#include "LoopbackSender.h"

namespace {

constexpr size_t kDatagramSize = 530;  // an ArtDmx packet with 512 slots, give or take
constexpr uint64_t kWindow = 64;       // well inside the default receive buffer
constexpr int kBatch = 32;             // datagrams per sendmmsg call
constexpr int kDatagramsPerIteration = 1024;

void ReceiveAndHandle(benchmark::State& state) {
  BoostUdpSocket socket;
  std::atomic<uint64_t> handled{0};
  socket.setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
    benchmark::DoNotOptimize(info.sourcePort);
    benchmark::DoNotOptimize(bytes.data());
    handled.fetch_add(1, std::memory_order_release);
  });
  socket.open(0);

  const int sender = connectLoopbackSender(socket.localPort());
  if (sender < 0) {
    state.SkipWithError("cannot reach the socket on loopback");
    return;
  }
  std::vector<uint8_t> payload(kDatagramSize, 0x5A);
  std::vector<iovec> chunks(kBatch, iovec{payload.data(), payload.size()});
  std::vector<mmsghdr> messages(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &chunks[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }

  uint64_t sent = 0;
  for (auto _ : state) {
    int left = kDatagramsPerIteration;
    while (left > 0) {
      uint64_t inFlight = sent - handled.load(std::memory_order_acquire);
      if (inFlight >= kWindow) {
        std::this_thread::yield();
        continue;
      }
      int count = int(std::min<uint64_t>({kWindow - inFlight, uint64_t(kBatch), uint64_t(left)}));
      int done = sendmmsg(sender, messages.data(), unsigned(count), 0);
      if (done > 0) {
        sent += uint64_t(done);
        left -= done;
      }
    }
  }
  while (handled.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  state.SetItemsProcessed(int64_t(sent));
  state.counters["datagrams_per_second"] =
      benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  ::close(sender);
  socket.close();
}

BENCHMARK(ReceiveAndHandle)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
