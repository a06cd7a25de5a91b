/*
 * Feeds 6000 answers into one RdmControllerManager from four threads while a fifth thread ages and
 * clears the device table and a sixth reads the unified devices built from it through the bridge.
 * The receivers have a fixed amount of work; the other two loop until the stop flag is set, which
 * happens only after the receivers are joined. Exact counts are checked only where they cannot
 * depend on timing. Once all threads have ended, the unified devices are compared with the table
 * they point into.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "OVLogger.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"
#include "RdmUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"

// Receive threads dispatch answers for many UIDs while the tick expires and clears the table
// and the view walks the unified graph. Bounded work: under the sanitizers this checks the
// locking and the record lifetimes, not the speed.

namespace {

using namespace rdm;

constexpr int kReceivers = 4;
constexpr int kAnswersPerReceiver = 1500;
constexpr uint32_t kUidsPerReceiver = 60;

TEST(RdmConcurrencyStressTest, DispatchExpireClearAndWalkTogether) {
  OVLogging::Logger* logger = OVLogging::Logger::get();
  // The severity belongs to a logger shared by the whole process, so the old value is kept and put
  // back after the threads have ended.
  const OVLogging::Severity previous = logger ? logger->maxSeverity() : OVLogging::Severity::none;
  if (logger) logger->setMaxSeverity(OVLogging::Severity::none);

  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager(devices, clock, config);
  UnifiedDeviceManager unified;
  unified.addProtocolManager(&manager);
  RdmUnifiedDeviceBridge bridge(&devices);
  bridge.setUnifiedDeviceManager(&unified);
  std::atomic<int> fieldChanges{0};
  bridge.setFieldChangedCallback(
      [&](const RdmUid&, RDMParameterID, const void* field, size_t length) {
        // The bytes are a copy: reading them needs no lock.
        if (length > 0 && static_cast<const uint8_t*>(field)[0] != 0xEE) ++fieldChanges;
      });
  std::atomic<int> heard{0};
  manager.dispatcher().addResponseListener([&](const RdmResponseDetails&) { ++heard; });

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kAnswersPerReceiver; ++i) {
        // The manufacturer part differs for each receiver, so the threads never share a UID. Each
        // of a receiver's 60 UIDs gets 1500 / 60 = 25 answers, so devices come back after they
        // were expired or cleared.
        const RdmUid source(uint16_t(0x100 + r), uint32_t(i) % kUidsPerReceiver);
        const std::string label = "Unit " + std::to_string(i);
        const RdmFrame answer =
            i % 3 == 0 ? rdm_test::makeAnswer(DEVICE_HOURS, {0, 0, uint8_t(i >> 8), uint8_t(i)},
                                              RESPONSE_TYPE_ACK, GET_COMMAND_RESPONSE, source)
                       : rdm_test::makeAnswer(DEVICE_LABEL, rdm_test::labelBytes(label),
                                              RESPONSE_TYPE_ACK, GET_COMMAND_RESPONSE, source);
        RdmFrame reply;
        RdmDispatchResult result;
        result.response = &reply;
        manager.receiveAnswer(answer.message(), result, RdmTransport(r % 3));
        if (i % 50 == 0) {
          // Each receiver adds 30 listeners during the run, so the listener list grows while other
          // threads are calling through it.
          manager.dispatcher().addResponseListener([](const RdmResponseDetails&) {});
        }
        // A reader on a receive thread takes a copy.
        if (auto copy = devices.copyRemoteDevice(source)) (void)copy->displayName();
      }
    });
  }
  threads.emplace_back([&] {  // the tick
    int round = 0;
    while (!stop.load()) {
      clock.advance(5'000'000);
      manager.removeTimeoutedDevices(clock.nowMicros());
      if (++round % 7 == 0) manager.clearDevices();
      // The table and the unified devices are cleared in different rounds, together only every
      // 161st, so each side often has to cope with the other being empty or full.
      if (round % 23 == 0) unified.clear();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // the view
    while (!stop.load()) {
      unified.forEachDevice([&](UnifiedDevice& device) {
        (void)device.getDisplayName();
        // The pointer is used only inside the callback and not kept, because the tick thread may
        // remove the record later.
        if (util::DeviceInfoBase* info = device.getDeviceInfo(UnifiedDevice::Protocol::RDM)) {
          (void)info->displayName();
        }
        return true;
      });
      for (const UnifiedDevice& copy : unified.getAllDevices()) (void)copy.getId().getRdmUid();
      std::this_thread::yield();
    }
  });

  // The receivers are the first four threads in the vector and are joined before the flag is set,
  // so the tick and the view run until the last answer has been handled.
  for (int r = 0; r < kReceivers; ++r) threads[r].join();
  stop.store(true);
  for (size_t t = kReceivers; t < threads.size(); ++t) threads[t].join();
  if (logger) logger->setMaxSeverity(previous);

  // Each answer must be heard exactly once, even if its device was just cleared. Field changes
  // depend on the interleaving, so for them only a lower bound is checked.
  EXPECT_EQ(heard.load(), kReceivers * kAnswersPerReceiver);
  EXPECT_GT(fieldChanges.load(), 0);
  // Whatever the interleaving: every unified device's RDM record is a live table record.
  devices.withLock([&] {
    unified.withLock([&] {
      unified.forEachDevice([&](UnifiedDevice& device) {
        if (auto* info = device.getDeviceInfo(UnifiedDevice::Protocol::RDM)) {
          const RdmDevice* record = devices.getRemoteDevice(device.getId().getRdmUid());
          // Addresses are compared, not contents, so a unified device still pointing to an erased
          // record fails even if a new record holds the same values.
          EXPECT_EQ(info, record);
        }
        return true;
      });
    });
  });
}

}  // namespace
