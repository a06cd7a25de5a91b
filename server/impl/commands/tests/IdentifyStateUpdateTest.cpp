#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "ArtNetRemoteDeviceManager.h"
#include "IdentifyStateUpdate.h"
#include "LlrpDeviceManager.h"
#include "OVConfig.h"
#include "OVSystemTimeInterface.h"
#include "RdmDeviceInfoManager.h"
#include "StringFunctions.h"
#include "TolvexManager.h"
#include "UnifiedDeviceManager.h"

namespace {

using Protocol = UnifiedDevice::Protocol;

constexpr Uuid kUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                        0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr Uuid kOtherUuid = {0x1a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                             0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
const IPv4 kIp = IPv4::fromOctets(10, 0, 0, 20);
const RdmUid kIdentifyUid{0x7a70, 0x00c0ffee};
const UnifiedDeviceId kId(kUuid, kIp, kIdentifyUid, AcnCid{});

// The protocol tables of one controller, wired to one unified model, and one device whose
// records live in them.
class IdentifyStateTest : public ::testing::Test {
 protected:
  IdentifyStateTest() {
    artNet.setUnifiedDeviceManager(&unified);
    rdm.setUnifiedDeviceManager(&unified);
    llrp.setUnifiedDeviceManager(&unified);
    tables = {&unified, &artNet, &rdm, &llrp, &tolvex};
  }

  ArtNetRemoteDeviceInfo* addArtNetRecord(uint8_t status1) {
    auto lock = artNet.lock();
    ArtNetRemoteDeviceInfo& record = artNet.getRemoteDevices()[ArtNetDeviceIdentifier{kIp}];
    record.status1 = status1;
    return &record;
  }
  RdmDevice* addRdmRecord() {
    return rdm.withLock([&] { return rdm.getOrCreateRemoteDevice(kIdentifyUid, false); });
  }
  OV::LLRP::LlrpRemoteDevice* addLlrpRecord() {
    auto lock = llrp.lock();
    bool inserted = false;
    return llrp.getOrInsertRemoteDevice(kIdentifyUid, inserted);
  }
  tolvex::TolvexDeviceInfo* addTolvexRecord() {
    auto lock = tolvex.lock();
    tolvex.addDevice(StringFunctions::ipv4ToString(kIp), 80, "");
    return tolvex.getDeviceInfo(StringFunctions::ipv4ToString(kIp));
  }
  // Stores the device with the records given.
  void addDevice(const UnifiedDeviceId& id,
                 std::vector<std::pair<Protocol, util::DeviceInfoBase*>> records) {
    UnifiedDevice device{id};
    for (const auto& [protocol, record] : records) device.addDevice(protocol, record);
    ASSERT_TRUE(unified.addDevice(std::move(device)));
  }
  uint8_t status1() {
    auto lock = artNet.lock();
    return artNet.findDeviceByIp(kIp)->status1;
  }

  OVConfig config;
  UnifiedDeviceManager unified;
  ArtNetRemoteDeviceManager artNet{nullptr, &config};
  RdmDeviceInfoManager rdm;
  OV::LLRP::LlrpDeviceManager llrp;
  tolvex::TolvexManager tolvex;
  IdentifyStateTables tables;
};

TEST_F(IdentifyStateTest, ArtNetStatus1KeepsItsLowBitsAndShowsLocateOrNormal) {
  const std::vector<std::tuple<uint8_t, bool, uint8_t>> rows = {
      {0xE5, true, 0x65},  {0xE5, false, 0xE5}, {0x25, true, 0x65},
      {0x25, false, 0xE5}, {0x00, true, 0x40},  {0xBF, false, 0xFF},
  };
  ArtNetRemoteDeviceInfo* record = addArtNetRecord(0);
  addDevice(kId, {{Protocol::ARTNET, record}});
  for (const auto& [before, on, after] : rows) {
    addArtNetRecord(before);
    applyIdentifyStateToDevice(tables, kUuid, on);
    EXPECT_EQ(status1(), after) << int(before) << " " << on;
  }
}

TEST_F(IdentifyStateTest, EveryRecordOfTheDeviceTakesTheState) {
  addDevice(kId, {{Protocol::ARTNET, addArtNetRecord(0xE5)},
                  {Protocol::RDM, addRdmRecord()},
                  {Protocol::LLRP, addLlrpRecord()},
                  {Protocol::TOLVEX, addTolvexRecord()}});
  auto tolvexIdentify = [&] {
    auto lock = tolvex.lock();
    return tolvex.getDeviceInfo(StringFunctions::ipv4ToString(kIp))->identify;
  };
  EXPECT_FALSE(tolvexIdentify().has_value());

  applyIdentifyStateToDevice(tables, kUuid, true);
  EXPECT_EQ(status1(), 0x65);
  EXPECT_EQ(rdm.copyRemoteDevice(kIdentifyUid)->identify, 1);
  EXPECT_TRUE(llrp.copyRemoteDevice(kIdentifyUid)->identify);
  EXPECT_EQ(tolvexIdentify(), tolvex::IdentifyState{2});

  applyIdentifyStateToDevice(tables, kUuid, false);
  EXPECT_EQ(status1(), 0xE5);
  EXPECT_EQ(rdm.copyRemoteDevice(kIdentifyUid)->identify, 0);
  EXPECT_FALSE(llrp.copyRemoteDevice(kIdentifyUid)->identify);
  EXPECT_EQ(tolvexIdentify(), tolvex::IdentifyState{0});
}

TEST_F(IdentifyStateTest, RecordsTheDeviceLacksAndAbsentDevicesAreLeftAlone) {
  // The node at the same address is another device's.
  addDevice(UnifiedDeviceId(kOtherUuid, kIp, RdmUid(), AcnCid{}),
            {{Protocol::ARTNET, addArtNetRecord(0xC0)}});
  // A CID lets a second device share the address.
  addDevice(UnifiedDeviceId(kUuid, kIp, kIdentifyUid, AcnCid{1}),
            {{Protocol::RDM, addRdmRecord()}});
  applyIdentifyStateToDevice(tables, kUuid, true);
  EXPECT_EQ(status1(), 0xC0);
  EXPECT_EQ(rdm.copyRemoteDevice(kIdentifyUid)->identify, 1);

  constexpr Uuid kUnknown{};
  applyIdentifyStateToDevice(tables, kUnknown, false);
  applyIdentifyStateToDevice(IdentifyStateTables{&unified}, kUuid, false);
  applyIdentifyStateToDevice(IdentifyStateTables{}, kUuid, false);
  EXPECT_EQ(rdm.copyRemoteDevice(kIdentifyUid)->identify, 1);

  // A record erased after the device was read is skipped.
  rdm.clearRemoteDevices();
  applyIdentifyStateToDevice(tables, kUuid, false);
  EXPECT_FALSE(rdm.copyRemoteDevice(kIdentifyUid).has_value());
}

// Receive threads erase and re-create the records, and the device itself comes and goes,
// while identifies are applied: every write lands in a live record or nowhere.
TEST_F(IdentifyStateTest, RecordsAndDevicesRemovedMeanwhileAreSkipped) {
  addDevice(kId, {});
  std::atomic<bool> stop{false};
  auto attach = [&](Protocol protocol, util::DeviceInfoBase* record) {
    unified.withLock([&] {
      UnifiedDevice* device = unified.findByUuid(kUuid);
      if (device == nullptr) return;
      // A clear detached the last one, entry and all.
      if (device->hasProtocol(protocol)) {
        device->setDeviceInfo(protocol, record);
      } else {
        device->addDevice(protocol, record);
      }
    });
  };
  std::thread artNetIntake([&] {
    while (!stop) {
      {
        auto lock = artNet.lock();
        attach(Protocol::ARTNET, addArtNetRecord(0xE5));
      }
      artNet.clearRemoteDevices();
    }
  });
  std::thread rdmIntake([&] {
    while (!stop) {
      rdm.withLock([&] { attach(Protocol::RDM, addRdmRecord()); });
      rdm.clearRemoteDevices();
      auto lock = llrp.lock();
      attach(Protocol::LLRP, addLlrpRecord());
      lock.unlock();
      llrp.clearRemoteDevices();
    }
  });
  std::thread refresh([&] {
    while (!stop) {
      unified.withLock([&] {
        if (UnifiedDevice* device = unified.findByUuid(kUuid))
          unified.removeDevice(nullptr, device);
      });
      std::this_thread::yield();
      unified.addDevice(UnifiedDevice{UnifiedDeviceId(kUuid, kIp, kIdentifyUid, AcnCid{})});
    }
  });
  for (int i = 0; i < 20000; ++i) applyIdentifyStateToDevice(tables, kUuid, i % 2 == 0);
  stop = true;
  artNetIntake.join();
  rdmIntake.join();
  refresh.join();
}

// A node's reply reaches its listener (the coordinator's feed) with the node table free: an
// identify that finishes inside the coordinator writes into that table, so a listener called
// under it would deadlock against it.
TEST_F(IdentifyStateTest, ReplyListenersRunWithTheNodeTableFree) {
  struct Clock : OVSystemTimeInterface {
    int64_t nowMicros() const override { return 1'000'000; }
  } clock;
  artNet.setTimeInterface(&clock);
  int heard = 0;
  std::vector<std::thread> others;
  std::vector<std::shared_ptr<std::promise<void>>> locks;
  auto tableIsFree = [&] {
    ++heard;
    auto locked = std::make_shared<std::promise<void>>();
    locks.push_back(locked);
    others.emplace_back([this, locked] {
      auto lock = artNet.lock();
      locked->set_value();
    });
    // A held table frees the other thread only once this listener has returned.
    return locked->get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  };
  bool pollFree = false, ipProgFree = false;
  artNet.addArtPollReplyListener([&](const ArtPollReplyMembers&) { pollFree = tableIsFree(); });
  artNet.addArtIpProgReplyListener(
      [&](std::span<const uint8_t>, IPv4) { ipProgFree = tableIsFree(); });

  ArtPollReplyMembers reply = ArtPollReplyMembers::empty();
  reply.setIp(kIp);
  ArtNetConnectionInfo connection;
  connection.sourceIp = kIp;
  artNet.handleArtPollReply(&reply, connection);
  std::array<uint8_t, artnet::ART_IP_PROG_LENGTH> ipProg{};
  artNet.handleArtIpProgReply(ipProg, connection);
  for (std::thread& other : others) other.join();
  EXPECT_EQ(heard, 2);
  EXPECT_TRUE(pollFree);
  EXPECT_TRUE(ipProgFree);
}

}  // namespace
