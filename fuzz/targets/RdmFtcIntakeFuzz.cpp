// RDM answers of any shape through the device API's response listener while a file-transfer
// exchange waits: from the device as answers to each request (raw, or turned into an answer to
// that request with a fuzzed type and data) and from a second thread that keeps delivering
// while the exchange waits. The result must keep within an RDM message, the follow-ups within
// their limit and every ACK_TIMER sleep within its cap; nothing may read past a frame.
//
// Input: chunks of [flags][length][bytes]. Flags bits 0-2: the request the chunk answers
// (7: none); bit 3: made an answer to that request (bytes[0] the response type, the rest its
// data) instead of raw bytes; bit 4: another transaction number; bit 5: also delivered by the
// concurrent thread; bit 6: the exchange is a SET.

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "DeviceApiOV.h"
#include "E137_4Client.h"
#include "FakeDeviceController.h"
#include "FtcNetworkManagers.h"
#include "FuzzSupport.h"

namespace {

constexpr RdmUid kUid{0x7a70, 0x00c0ffee};
constexpr uint16_t kPid = 0x1201;

struct Chunk {
  uint8_t flags;
  std::vector<uint8_t> bytes;
};

RdmFrame rawFrame(const std::vector<uint8_t>& bytes) {
  RdmFrame frame;
  std::copy_n(bytes.begin(), std::min(bytes.size(), frame.size()), frame.bytes.begin());
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Chunk> chunks;
  bool set = false;
  for (size_t at = 0; at + 2 <= size && chunks.size() < 32;) {
    const uint8_t flags = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    chunks.push_back({flags, std::vector<uint8_t>(data + at + 2, data + at + 2 + length)});
    set = set || (flags & 0x40) != 0;
    at += 2 + length;
  }

  mx::test::FakeDeviceController controller;
  mx::test::FtcNetworkManagers managers;
  mx::core::DeviceApiOV api(controller, nullptr, &managers, nullptr);
  // Time moves only as the exchange waits, a little real time per wait so that the other
  // thread's deliveries land while it waits.
  int64_t now = 1'000'000'000;
  std::vector<int64_t> sleeps;
  mx::core::RdmExchangeTiming timing;
  timing.now = [&] { return now; };
  timing.waitUntil = [&](std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         int64_t deadline) {
    condition.wait_for(lock, std::chrono::microseconds(50));
    now = std::min(deadline, now + 500'000'000);
  };
  timing.sleep = [&](std::chrono::milliseconds duration) { sleeps.push_back(duration.count()); };
  api.setRdmExchangeTiming(timing);

  managers.device = [&](std::span<const uint8_t> request, size_t index) {
    std::vector<RdmFrame> frames;
    for (const Chunk& chunk : chunks) {
      if ((chunk.flags & 0x07) != index) continue;
      if ((chunk.flags & 0x08) && !chunk.bytes.empty()) {
        const size_t dataLength = std::min<size_t>(chunk.bytes.size() - 1, 231);
        frames.push_back(mx::test::rdmAnswer(
            request, chunk.bytes[0],
            std::vector<uint8_t>(chunk.bytes.begin() + 1, chunk.bytes.begin() + 1 + dataLength),
            (chunk.flags & 0x10) ? 1 : 0, index == 0 ? 0 : kPid));
      } else {
        frames.push_back(rawFrame(chunk.bytes));
      }
    }
    return frames;
  };

  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int round = 0; round < 4 && !done.load(); ++round) {
      for (const Chunk& chunk : chunks) {
        if (!(chunk.flags & 0x20)) continue;
        const RdmFrame frame = rawFrame(chunk.bytes);
        RdmResponseDetails details;
        details.packet = &frame;
        api.onRdmResponse(details);
      }
    }
  });
  const std::vector<uint8_t> requestData = {0x01, 0x02};
  const auto result = api.exchangeRdm(ResolvedDevice{}, kUid,
                                      set ? rdm::SET_COMMAND : rdm::GET_COMMAND, kPid, requestData);
  done.store(true);
  feeder.join();

  if (result) MX_FUZZ_CHECK(result->parameterData.size() <= 255 - 24);
  MX_FUZZ_CHECK(managers.sent().size() <= 9);
  MX_FUZZ_CHECK(sleeps.size() <= 8);
  for (const int64_t sleep : sleeps) MX_FUZZ_CHECK(sleep <= 10'000);
  // The queue keeps at most 64 answers.
  size_t left = 0;
  while (api.waitForRdmResponse(kUid, std::nullopt, rdm::GET_COMMAND_RESPONSE, kPid, now + 1))
    ++left;
  MX_FUZZ_CHECK(left <= 64);
  return 0;
}
