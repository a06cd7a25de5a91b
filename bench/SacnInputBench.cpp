// sACN data packets per second into one universe, full 512-slot frames:
//  - SacnDispatchIntoUniverse: the dispatcher, the source port, the merger and a tap, in
//    process on one core;
//  - SacnSocketIntoUniverse: the same path behind one live socket on loopback (the socket's
//    receive thread is one core; the sender runs on another). On a busy machine the receive
//    thread shares its core: packets_per_receive_cpu_second counts against the CPU time that
//    thread got, the rate one core of its own would give.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BoostUdpSocket.h"
#include "LoopbackSender.h"
#include "SacnDispatcher.h"
#include "SacnInputPort.h"
#include "SacnMulticastRegistry.h"
#include "UniverseManager.h"

namespace {

constexpr uint16_t kUniverse = 1;
constexpr uint64_t kWindow = 64;
constexpr int kBatch = 32;
constexpr int kPacketsPerIteration = 1024;

void putU16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = uint8_t(value >> 8);
  out[at + 1] = uint8_t(value);
}

// An E1.31 data packet with 512 slots (638 bytes).
std::vector<uint8_t> dataPacket(uint8_t sequence) {
  std::vector<uint8_t> out(638);
  putU16(out, 0, 0x0010);
  const char id[] = "ASC-E1.17";
  std::copy(id, id + 9, out.begin() + 4);
  putU16(out, 16, uint16_t(0x7000 | (out.size() - 16)));
  out[21] = 0x04;
  std::fill(out.begin() + 22, out.begin() + 38, 0xA5);
  putU16(out, 38, uint16_t(0x7000 | (out.size() - 38)));
  out[43] = 0x02;
  out[108] = 100;
  out[111] = sequence;
  putU16(out, 113, kUniverse);
  putU16(out, 115, uint16_t(0x7000 | (out.size() - 115)));
  out[117] = 0x02;
  out[118] = 0xA1;
  putU16(out, 121, 1);
  putU16(out, 123, 513);
  for (size_t i = 0; i < 512; ++i) out[126 + i] = uint8_t(i * 7 + sequence);
  return out;
}

class CountingTap : public UniverseGraphNode {
 public:
  void onFrame(const UniverseFrame& frame) override {
    benchmark::DoNotOptimize(frame.data[frame.length - 1]);
    frames.fetch_add(1, std::memory_order_release);
  }
  std::atomic<uint64_t> frames{0};
};

// The watched universe: its port registered and a tap on it.
struct Universe {
  Universe() {
    manager.moveOwner(&port, {UniverseAddress::SacnInputKind, 0, kUniverse});
    manager.addOwner(&port);
    manager.connectNode(&port, &tap);
    for (int s = 0; s < 256; ++s) packets.push_back(dataPacket(uint8_t(s)));
  }
  UniverseManager manager{[] { return int64_t(1'700'000'000'000'000); }};
  SacnMulticastRegistry memberships;
  SacnInputPort port;
  CountingTap tap;
  SacnDispatcher dispatcher;
  std::vector<std::vector<uint8_t>> packets;
};

void SacnDispatchIntoUniverse(benchmark::State& state) {
  Universe universe;
  ConnectionInfo info;
  info.sourceIp = IPv4::fromOctets(10, 0, 0, 2);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPacketsPerIteration; ++i, ++sent) {
      const auto& packet = universe.packets[sent % 256];
      universe.dispatcher.handleBuffer(packet.data(), packet.size(), info);
    }
  }
  if (universe.tap.frames.load() != sent) state.SkipWithError("a frame was lost");
  state.SetItemsProcessed(int64_t(sent));
  state.counters["packets_per_second"] =
      benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}

void SacnSocketIntoUniverse(benchmark::State& state) {
  Universe universe;
  BoostUdpSocket socket;
  std::atomic<uint64_t> handled{0};
  // The receive thread's CPU time, read every 64 packets (the read is a system call).
  std::atomic<int64_t> firstCpuNanos{-1}, lastCpuNanos{0};
  std::atomic<uint64_t> packetsAtLastCpu{0};
  socket.setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
    universe.dispatcher.handleBuffer(bytes.data(), bytes.size(), info);
    const uint64_t count = handled.load(std::memory_order_relaxed) + 1;
    if (count % 64 == 1) {
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      const int64_t nanos = int64_t(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec;
      if (firstCpuNanos.load() < 0) firstCpuNanos.store(nanos);
      lastCpuNanos.store(nanos);
      packetsAtLastCpu.store(count - 1);
    }
    handled.store(count, std::memory_order_release);
  });
  socket.open(0);

  const int sender = connectLoopbackSender(socket.localPort());
  if (sender < 0) {
    state.SkipWithError("cannot reach the socket on loopback");
    return;
  }
  std::vector<iovec> chunks(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  uint64_t sent = 0;
  for (auto _ : state) {
    int left = kPacketsPerIteration;
    while (left > 0) {
      const uint64_t inFlight = sent - handled.load(std::memory_order_acquire);
      if (inFlight >= kWindow) {
        std::this_thread::yield();
        continue;
      }
      const int count =
          int(std::min<uint64_t>({kWindow - inFlight, uint64_t(kBatch), uint64_t(left)}));
      for (int i = 0; i < count; ++i) {
        auto& packet = universe.packets[(sent + uint64_t(i)) % 256];
        chunks[size_t(i)] = iovec{packet.data(), packet.size()};
        messages[size_t(i)] = {};
        messages[size_t(i)].msg_hdr.msg_iov = &chunks[size_t(i)];
        messages[size_t(i)].msg_hdr.msg_iovlen = 1;
      }
      const int done = sendmmsg(sender, messages.data(), unsigned(count), 0);
      if (done > 0) {
        sent += uint64_t(done);
        left -= done;
      }
    }
  }
  while (handled.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  socket.close();
  ::close(sender);
  if (universe.tap.frames.load() != sent) state.SkipWithError("a frame was lost");
  state.SetItemsProcessed(int64_t(sent));
  state.counters["packets_per_second"] =
      benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  const double cpuSeconds = double(lastCpuNanos.load() - firstCpuNanos.load()) / 1e9;
  if (cpuSeconds > 0)
    state.counters["packets_per_receive_cpu_second"] = double(packetsAtLastCpu.load()) / cpuSeconds;
}

BENCHMARK(SacnDispatchIntoUniverse)->MinTime(2.0);
BENCHMARK(SacnSocketIntoUniverse)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
