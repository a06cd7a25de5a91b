#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "EstaManufacturerId.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"
#include "UnifiedDeviceManager.h"

namespace {

using mx::test::CapturedLogLines;

// True when another thread can take the table's lock right now.
bool lockIsFree(RdmDeviceInfoManager& table) {
  auto probe = std::async(std::launch::async, [&] { return table.remoteDeviceCount(); });
  return probe.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

TEST(RdmDeviceInfoManagerTest, NewRecordsHoldTheDefaultsAndTheLocalUidIsOurs) {
  RdmDeviceInfoManager table;
  EXPECT_EQ(table.localUid(), RdmUid(ownEstaManufacturerId, 1));
  EXPECT_GE(ownEstaManufacturerId, 0x7FF0);
  EXPECT_LE(ownEstaManufacturerId, 0x7FFF);
  EXPECT_EQ(table.timeoutMs(), 32000);

  CapturedLogLines log;
  RdmDevice* record = table.getOrCreateRemoteDevice(RdmUid(1, 0xABCDEF), true);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->uid, RdmUid(1, 0xABCDEF));
  EXPECT_EQ(record->state, 0);
  EXPECT_EQ(record->lastSeen, 0);
  EXPECT_EQ(record->rdmProtocolVersion[0], 1);
  EXPECT_EQ(record->rdmProtocolVersion[1], 0);
  EXPECT_STREQ(record->ftc.defaultFile.description.data(), "Software update");
  EXPECT_STREQ(record->ftc.defaultFile.suffix.data(), "bin");
  EXPECT_EQ(record->ftc.fileListCursor, 0);
  EXPECT_EQ(log.linesWith("New RDM UID ").at(0), "New RDM UID 1:abcdef");
  EXPECT_EQ(table.getOrCreateRemoteDevice(RdmUid(1, 0xABCDEF), true), record);
  EXPECT_EQ(log.linesWith("New RDM UID ").size(), 1u);
}

TEST(RdmDeviceInfoManagerTest, ExpiryIsStrictAndLogsOnce) {
  RdmDeviceInfoManager table;
  table.setTimeoutMs(1000);
  const int64_t seen = 50'000'000;
  table.markAnswered(rdm_test::kDevice, seen);

  CapturedLogLines log;
  table.checkDevicesForTimeouts(seen + 1'000'000);
  EXPECT_EQ(table.copyRemoteDevice(rdm_test::kDevice)->state, util::DeviceInfoBase::Answering);
  table.checkDevicesForTimeouts(seen + 1'000'001);
  EXPECT_EQ(table.copyRemoteDevice(rdm_test::kDevice)->state, util::DeviceInfoBase::Silent);
  table.checkDevicesForTimeouts(seen + 9'000'000);
  EXPECT_EQ(log.linesWith("timed out"),
            std::vector<std::string>{"RDM device 4d43:abcdef timed out"});

  // The next answer brings it back; the record kept its values meanwhile.
  table.markAnswered(rdm_test::kDevice, seen + 9'000'000);
  EXPECT_EQ(table.copyRemoteDevice(rdm_test::kDevice)->state, util::DeviceInfoBase::Answering);
  EXPECT_EQ(table.remoteDeviceCount(), 1u);
}

TEST(RdmDeviceInfoManagerTest, ClearCountsAndForgetsEveryRecord) {
  RdmDeviceInfoManager table;
  table.clearRemoteDevices();
  EXPECT_EQ(table.changeCounter(), 1u) << "also when the table was empty";
  table.getOrCreateRemoteDevice(RdmUid(2, 1), false);
  table.getOrCreateRemoteDevice(RdmUid(2, 2), false);
  table.clearRemoteDevices();
  EXPECT_EQ(table.changeCounter(), 2u);
  EXPECT_EQ(table.getRemoteDevice(RdmUid(2, 1)), nullptr);
  EXPECT_EQ(table.getRemoteDevice(RdmUid(2, 2)), nullptr);
}

TEST(RdmDeviceInfoManagerTest, RecordsIterateByManufacturerThenDevice) {
  RdmDeviceInfoManager table;
  for (RdmUid uid : {RdmUid(2, 1), RdmUid(1, 0xFFFFFFFF), RdmUid(1, 5), RdmUid(0x7FF0, 0)}) {
    table.getOrCreateRemoteDevice(uid, false);
  }
  std::vector<RdmUid> order;
  table.withLock([&] {
    for (const auto& [uid, record] : table.getRemoteDevices()) order.push_back(uid);
  });
  EXPECT_EQ(order, (std::vector<RdmUid>{RdmUid(1, 5), RdmUid(1, 0xFFFFFFFF), RdmUid(2, 1),
                                        RdmUid(0x7FF0, 0)}));
}

TEST(RdmDeviceInfoManagerTest, FieldCallbackIsCopiedIntoEveryRecord) {
  RdmDeviceInfoManager table;
  for (uint32_t i = 1; i <= 3; ++i) table.getOrCreateRemoteDevice(RdmUid(5, i), false);
  int calls = 0;
  table.setFieldChangedCallback(
      [&](const RdmUid&, rdm::RDMParameterID, const void*, size_t) { ++calls; });
  table.withLock([&] {
    for (auto& [uid, record] : table.getRemoteDevices()) {
      EXPECT_TRUE(record.fieldChangedCallback) << uid.deviceId;
    }
  });
  RdmDevice* later = table.getOrCreateRemoteDevice(RdmUid(5, 4), false);
  EXPECT_TRUE(later->fieldChangedCallback);
  EXPECT_TRUE(table.copyRemoteDevice(RdmUid(5, 4))->fieldChangedCallback)
      << "copies carry the callback";
}

TEST(RdmDeviceInfoManagerTest, NewDeviceNoticeOnlyOnCreationWithNotifyAndAfterTheLockIsReleased) {
  RdmDeviceInfoManager table;
  std::vector<RdmUid> notices;
  bool lockWasFree = false;
  table.setNewDeviceCallback([&](const RdmUid& uid) {
    notices.push_back(uid);
    lockWasFree = lockIsFree(table);
  });
  table.getOrCreateRemoteDevice(RdmUid(3, 1), false);
  table.getOrCreateRemoteDevice(RdmUid(3, 1), true);
  EXPECT_TRUE(notices.empty()) << "the record is no longer new";

  table.withLock([&] {
    table.getOrCreateRemoteDevice(RdmUid(3, 2), true);
    EXPECT_TRUE(notices.empty()) << "not while the lock is held";
  });
  EXPECT_EQ(notices, std::vector<RdmUid>{RdmUid(3, 2)});
  EXPECT_TRUE(lockWasFree);
}

TEST(RdmDeviceInfoManagerTest, FieldChangesArriveAsCopiesAfterTheLockIsReleased) {
  RdmDeviceInfoManager table;
  std::vector<uint8_t> delivered;
  bool lockWasFree = false;
  table.setFieldChangedCallback(
      [&](const RdmUid&, rdm::RDMParameterID pid, const void* field, size_t length) {
        EXPECT_EQ(pid, rdm::DEVICE_HOURS);
        const auto* bytes = static_cast<const uint8_t*>(field);
        delivered.assign(bytes, bytes + length);
        lockWasFree = lockIsFree(table);
      });
  table.withLock([&] {
    RdmDevice* record = table.getOrCreateRemoteDevice(rdm_test::kDevice, false);
    record->deviceHours = 0x01020304;
    table.queueFieldChange(*record, rdm::DEVICE_HOURS, &record->deviceHours, 4);
    record->deviceHours = 0;  // the notice carries the value at the time of the change
  });
  const uint32_t hours = 0x01020304;
  EXPECT_EQ(delivered, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&hours),
                                            reinterpret_cast<const uint8_t*>(&hours) + 4));
  EXPECT_TRUE(lockWasFree);
}

TEST(RdmDeviceInfoManagerTest, AFullTableRefusesNewUidsWithARateLimitedWarning) {
  int64_t now = 0;
  RdmDeviceInfoManager table([&] { return now; });
  int notices = 0;
  table.setNewDeviceCallback([&](const RdmUid&) { ++notices; });
  for (uint32_t i = 0; i < 300; ++i) {
    ASSERT_NE(table.getOrCreateRemoteDevice(RdmUid(9, i), true), nullptr) << i;
  }
  CapturedLogLines log;
  EXPECT_EQ(table.getOrCreateRemoteDevice(RdmUid(9, 300), true), nullptr);
  EXPECT_EQ(table.markAnswered(RdmUid(9, 301), 1), nullptr);
  EXPECT_NE(table.getOrCreateRemoteDevice(RdmUid(9, 299), true), nullptr) << "known UIDs stay";
  now += RdmDeviceInfoManager::kFullTableWarningIntervalNanos;
  EXPECT_EQ(table.getOrCreateRemoteDevice(RdmUid(9, 302), true), nullptr);
  const auto warnings = log.linesWith("RDM device table full");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "RDM device table full (300 devices): new RDM UID 9:12c refused");
  EXPECT_EQ(warnings[1],
            "RDM device table full (300 devices): new RDM UID 9:12e refused (1 similar warnings "
            "suppressed)");
  EXPECT_EQ(table.remoteDeviceCount(), 300u);
  EXPECT_EQ(notices, 300);
}

// UIDs a flood listed go silent and stay: a full table gives the record silent longest to a
// newcomer, detached from its unified device first; answering and never-polled records stay.
TEST(RdmDeviceInfoManagerTest, AFullTableGivesThePlaceOfTheRecordSilentLongestToANewcomer) {
  int64_t now = 0;
  RdmDeviceInfoManager table([&] { return now; });
  UnifiedDeviceManager unified;
  table.setUnifiedDeviceManager(&unified);
  const int64_t second = 1'000'000;
  // 0..9 answered long ago (9 first) and timed out, 20.. answer, 10..19 were just listed and
  // not yet polled.
  for (uint32_t i = 0; i < 300; ++i) {
    if (i >= 10 && i < 20) continue;
    const int64_t at = i < 10 ? (10 - i) * second : 100 * second;
    ASSERT_NE(table.markAnswered(RdmUid(9, i), at), nullptr);
  }
  table.checkDevicesForTimeouts(100 * second);
  for (uint32_t i = 10; i < 20; ++i)
    ASSERT_NE(table.getOrCreateRemoteDevice(RdmUid(9, i), false), nullptr);
  UnifiedDevice* holder = nullptr;
  unified.withLock([&] {
    ASSERT_TRUE(unified.addDevice(UnifiedDevice(
        UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4{}, RdmUid(9, 9), AcnCid{}))));
    holder = unified.findByRdmUid(RdmUid(9, 9));
    holder->addDevice(UnifiedDevice::Protocol::RDM, table.getRemoteDevice(RdmUid(9, 9)));
  });
  const uint32_t counter = table.changeCounter();

  CapturedLogLines log;
  const auto present = [&](uint32_t i) { return table.getRemoteDevice(RdmUid(9, i)) != nullptr; };
  ASSERT_NE(table.markAnswered(RdmUid(9, 1000), 100 * second), nullptr);
  EXPECT_FALSE(present(9)) << "silent longest";
  EXPECT_FALSE(holder->hasProtocol(UnifiedDevice::Protocol::RDM));
  EXPECT_EQ(table.changeCounter(), counter + 1);
  for (uint32_t i = 1001; i < 1009; ++i)
    ASSERT_NE(table.markAnswered(RdmUid(9, i), 100 * second), nullptr);
  EXPECT_TRUE(present(0)) << "the last silent record left";
  for (uint32_t i = 1; i < 300; ++i) EXPECT_EQ(present(i), i >= 10) << i;
  EXPECT_EQ(table.remoteDeviceCount(), 300u);

  ASSERT_NE(table.getOrCreateRemoteDevice(RdmUid(9, 2000), false), nullptr);
  EXPECT_FALSE(present(0));
  EXPECT_EQ(table.getOrCreateRemoteDevice(RdmUid(9, 2001), false), nullptr)
      << "nothing silent is left: refused";
  EXPECT_EQ(table.remoteDeviceCount(), 300u);
  EXPECT_EQ(log.linesWith("removed to make room").size(), 1u) << "rate-limited";
  EXPECT_EQ(log.linesWith("RDM device table full (300 devices): new RDM UID 9:7d1 refused").size(),
            1u);
}

// A bridge holds the unified lock while it takes this table's: an eviction that waited for the
// unified lock under the table's would deadlock against it. While another thread holds the
// model, the newcomer is refused at once and taken at its next answer.
TEST(RdmDeviceInfoManagerTest, AnEvictionNeverWaitsForTheModelAnotherThreadHolds) {
  int64_t now = 0;
  RdmDeviceInfoManager table([&] { return now; });
  UnifiedDeviceManager unified;
  table.setUnifiedDeviceManager(&unified);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_NE(table.markAnswered(RdmUid(9, i), 1), nullptr);
  table.checkDevicesForTimeouts(100'000'000);

  std::promise<void> holding;
  std::promise<void> release;
  std::thread bridge([&] {
    unified.withLock([&] {
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  auto refused =
      std::async(std::launch::async, [&] { return table.markAnswered(RdmUid(9, 1000), 2); });
  const bool answeredAtOnce =
      refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  bridge.join();
  ASSERT_TRUE(answeredAtOnce) << "the eviction waited for the model";
  EXPECT_EQ(refused.get(), nullptr);
  EXPECT_NE(table.markAnswered(RdmUid(9, 1000), 3), nullptr) << "taken once the model is free";
  EXPECT_EQ(table.remoteDeviceCount(), 300u);
}

TEST(RdmDeviceInfoManagerTest, PidListsAndHooks) {
  RdmDeviceInfoManager table;
  EXPECT_FALSE(table.isPidBlocked(rdm::DEVICE_LABEL));
  table.setBlockedPids({rdm::DEVICE_LABEL, rdm::DEVICE_HOURS});
  EXPECT_TRUE(table.isPidBlocked(rdm::DEVICE_HOURS));
  EXPECT_FALSE(table.isPidBlocked(rdm::LAMP_HOURS));
  table.setAllSupportedPids({1, 2, 3});
  EXPECT_EQ(table.allSupportedPids(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_FALSE(table.resetApproval());
  table.setResetApproval([](uint8_t, RdmDeviceInfoManager&, RdmDispatchResult&) { return true; });
  EXPECT_TRUE(table.resetApproval());
}

}  // namespace
