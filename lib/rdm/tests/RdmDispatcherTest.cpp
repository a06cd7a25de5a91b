#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmHandlerTable.h"
#include "RdmTestSupport.h"

namespace {

using namespace rdm;
using mx::test::CapturedLogLines;
using rdm_test::kController;
using rdm_test::kDevice;
using rdm_test::labelBytes;
using rdm_test::makeAnswer;
using rdm_test::makeRequest;

class RdmDispatchTest : public ::testing::Test {
 protected:
  RdmDispatchTest() {
    manager.dispatcher().addResponseListener([this](const RdmResponseDetails& details) {
      heard.push_back({details.result->status, details.nackReason, details.transport,
                       details.packet->parameterId(), details.reserved});
    });
  }

  struct Heard {
    uint32_t status;
    uint16_t nackReason;
    RdmTransport transport;
    uint16_t pid;
    bool reserved;
  };

  void dispatch(const RdmFrame& frame, RdmTransport transport = RdmTransport::ART_RDM) {
    result = RdmDispatchResult{};
    result.response = &reply;
    manager.dispatcher().handleMembers(frame, result, transport);
  }

  bool request(const RdmFrame& frame, size_t length = 0) {
    result = RdmDispatchResult{};
    result.response = &reply;
    reply = RdmFrame{};
    return manager.handleRequest(frame, length ? length : frame.validLength(), result,
                                 RdmTransport::LLRP);
  }

  uint16_t nackReasonOfReply() const {
    EXPECT_EQ(reply.responseType(), RESPONSE_TYPE_NACK_REASON);
    return readRdmUint16(reply.bytes, 24);
  }

  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager{devices, clock, config};
  RdmFrame reply;
  RdmDispatchResult result;
  std::vector<Heard> heard;
};

TEST_F(RdmDispatchTest, AnAckIsStoredAndHeardWithStatusZero) {
  dispatch(makeAnswer(DEVICE_LABEL, labelBytes("Dimmer 7")), RdmTransport::SIGNET);
  EXPECT_EQ(result.status, RDM_DISPATCH_OK);
  EXPECT_FALSE(result.ready);
  const auto record = devices.copyRemoteDevice(kDevice);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->displayName(), "Dimmer 7");
  EXPECT_EQ(record->state, util::DeviceInfoBase::NeverHeard) << "only receive paths stamp";
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].status, RDM_DISPATCH_OK);
  EXPECT_EQ(heard[0].nackReason, 0);
  EXPECT_EQ(heard[0].transport, RdmTransport::SIGNET);
  EXPECT_FALSE(heard[0].reserved);
}

TEST_F(RdmDispatchTest, AnswersThatAreNoAckReachTheListenersOnly) {
  struct Case {
    const char* name;
    RdmFrame frame;
    uint16_t nackReason;
  };
  const Case cases[] = {
      {"ACK_TIMER", makeAnswer(DEVICE_LABEL, {0x00, 0x05}, RESPONSE_TYPE_ACK_TIMER), 0},
      {"NACK_REASON PDL 2", makeAnswer(DEVICE_LABEL, {0x00, 0x05}, RESPONSE_TYPE_NACK_REASON), 5},
      {"NACK_REASON big-endian", makeAnswer(DEVICE_LABEL, {0x01, 0x02}, RESPONSE_TYPE_NACK_REASON),
       0x0102},
      {"NACK_REASON PDL 1", makeAnswer(DEVICE_LABEL, {0x05}, RESPONSE_TYPE_NACK_REASON), 0},
      {"ACK_OVERFLOW", makeAnswer(DEVICE_LABEL, labelBytes("abc"), RESPONSE_TYPE_ACK_OVERFLOW), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    dispatch(c.frame);
    EXPECT_EQ(result.status, RDM_DISPATCH_OK);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].nackReason, c.nackReason);
    EXPECT_EQ(devices.getRemoteDevice(kDevice), nullptr) << "the handler did not run";
  }
}

TEST_F(RdmDispatchTest, BadChecksumUnknownPidAndMalformedFramesAreLoggedAndHeard) {
  CapturedLogLines log;

  RdmFrame badChecksum = makeAnswer(DEVICE_LABEL, labelBytes("x"));
  badChecksum[26] ^= 0x01;
  dispatch(badChecksum);
  EXPECT_EQ(result.status, RDM_DISPATCH_CHECKSUM_INVALID);
  EXPECT_FALSE(result.ready);
  EXPECT_EQ(log.linesWith("CRC of incoming packet INVALID: ").size(), 1u);
  EXPECT_EQ(
      log.linesWith("CRC of incoming packet INVALID: ").at(0),
      "CRC of incoming packet INVALID: " + [&] {
        char text[8];
        std::snprintf(text, sizeof text, "%x", readRdmUint16(badChecksum.bytes, 25));
        return std::string(text);
      }());

  dispatch(makeAnswer(PARAMETER_DESCRIPTION, {0x80, 0x80}));
  EXPECT_EQ(result.status, RDM_DISPATCH_PID_UNKNOWN);
  EXPECT_FALSE(result.ready) << "nothing is sent back for an answer";
  EXPECT_EQ(readRdmUint16(reply.bytes, 24), NR_UNKNOWN_PID);
  EXPECT_TRUE(isRdmChecksumValid(reply));
  EXPECT_EQ(log.linesWith("PID not found").at(0),
            "PID not found for src=4d43:abcdef dst=7ff0:1 Pid=81 (0x51 00)");

  // PDL 4 in a frame whose message length says 3 data bytes: E1.20 calls it malformed.
  RdmFrame malformed = makeAnswer(DEVICE_HOURS, {0, 0, 1});
  malformed[23] = 4;
  malformed[27] = 0;
  appendRdmChecksum(malformed);
  dispatch(malformed);
  EXPECT_EQ(result.status, RDM_DISPATCH_MALFORMED_FRAME);
  EXPECT_EQ(log.linesWith("Malformed RDM frame").size(), 1u);

  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].status, RDM_DISPATCH_CHECKSUM_INVALID);
  EXPECT_EQ(heard[1].status, RDM_DISPATCH_PID_UNKNOWN);
  EXPECT_EQ(heard[2].status, RDM_DISPATCH_MALFORMED_FRAME);
  EXPECT_EQ(devices.remoteDeviceCount(), 0u) << "no record for any of them";
}

TEST_F(RdmDispatchTest, ListenersAreCalledInTheOrderAdded) {
  std::string order;
  manager.dispatcher().addResponseListener([&](const RdmResponseDetails&) { order += "b"; });
  manager.dispatcher().addResponseListener([&](const RdmResponseDetails&) { order += "c"; });
  manager.dispatcher().addResponseListener(
      [&](const RdmResponseDetails&) { throw std::runtime_error("listener fault"); });
  manager.dispatcher().addResponseListener([&](const RdmResponseDetails&) { order += "d"; });
  dispatch(makeAnswer(DEVICE_HOURS, {0, 0, 0, 1}));
  EXPECT_EQ(order, "bcd");
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(RdmDispatchTest, ReceiveAnswerStampsAfterStatusZeroOnly) {
  clock.set(5'000'000);
  RdmDispatchResult answer;
  answer.response = &reply;
  const RdmFrame ack = makeAnswer(DEVICE_LABEL, {}, RESPONSE_TYPE_ACK_TIMER);
  manager.receiveAnswer(std::span<const uint8_t>(ack.bytes.data(), ack.validLength()), answer,
                        RdmTransport::ART_RDM);
  auto record = devices.copyRemoteDevice(kDevice);
  ASSERT_TRUE(record) << "an ACK_TIMER still proves the device alive";
  EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);
  EXPECT_EQ(record->lastSeen, 5'000'000);

  // Fewer bytes than the message length says, and a bad checksum: no stamp.
  clock.set(6'000'000);
  const RdmFrame hours = makeAnswer(DEVICE_HOURS, {0, 0, 0, 9});
  answer = RdmDispatchResult{};
  manager.receiveAnswer(std::span<const uint8_t>(hours.bytes.data(), hours.validLength() - 1),
                        answer, RdmTransport::ART_RDM);
  EXPECT_EQ(answer.status, RDM_DISPATCH_MALFORMED_FRAME);
  RdmFrame bad = hours;
  bad[28] ^= 1;
  manager.receiveAnswer(bad, bad.validLength(), answer, RdmTransport::ART_RDM);
  EXPECT_EQ(answer.status, RDM_DISPATCH_CHECKSUM_INVALID);
  record = devices.copyRemoteDevice(kDevice);
  EXPECT_EQ(record->lastSeen, 5'000'000);
  EXPECT_EQ(record->deviceHours, 0u);

  // ArtRdm carries the message without its start code.
  clock.set(7'000'000);
  answer = RdmDispatchResult{};
  manager.receiveAnswerWithoutStartCode(
      std::span<const uint8_t>(hours.bytes.data() + 1, hours.validLength() - 1), answer,
      RdmTransport::ART_RDM);
  EXPECT_EQ(answer.status, RDM_DISPATCH_OK);
  record = devices.copyRemoteDevice(kDevice);
  EXPECT_EQ(record->lastSeen, 7'000'000);
  EXPECT_EQ(record->deviceHours, 9u);
  answer = RdmDispatchResult{};
  manager.receiveAnswerWithoutStartCode(
      std::span<const uint8_t>(hours.bytes.data() + 1, hours.validLength() - 2), answer,
      RdmTransport::ART_RDM);
  EXPECT_EQ(answer.status, RDM_DISPATCH_MALFORMED_FRAME);
}

TEST_F(RdmDispatchTest, AGetRequestWithResponseTypeZeroIsAnsweredFromTheLocalRecord) {
  devices.withLock([&] { devices.getLocalDevice()->dmxStartAddress = 0x0123; });
  RdmFrame get =
      rdm_test::makeFrame(RdmUid(0x7FF0, 1), kController, GET_COMMAND, DMX_START_ADDRESS, {}, 0);
  dispatch(get);
  EXPECT_EQ(result.status, RDM_DISPATCH_OK);
  EXPECT_TRUE(result.ready);
  EXPECT_EQ(reply.parameterDataLength(), 2);
  EXPECT_EQ(readRdmUint16(reply.bytes, 24), 0x0123);
}

TEST_F(RdmDispatchTest, ResponderRefusesShortBadOrAnswerFrames) {
  const RdmFrame get = makeRequest(DEVICE_LABEL, {});
  EXPECT_FALSE(request(get, 25));
  EXPECT_EQ(result.status, RDM_DISPATCH_MALFORMED_FRAME);
  EXPECT_FALSE(result.ready);

  RdmFrame lengthBelow24 = get;
  lengthBelow24[2] = 23;
  EXPECT_FALSE(request(lengthBelow24, 26));
  EXPECT_EQ(result.status, RDM_DISPATCH_MALFORMED_FRAME);

  RdmFrame pdlMismatch = makeRequest(DEVICE_LABEL, labelBytes("abcd"), SET_COMMAND);
  pdlMismatch[23] = 10;  // claims data the checksum does not cover
  appendRdmChecksum(pdlMismatch);
  EXPECT_FALSE(request(pdlMismatch));
  EXPECT_EQ(result.status, RDM_DISPATCH_MALFORMED_FRAME);
  EXPECT_EQ(devices.copyLocalDevice().displayName(), "");

  RdmFrame badChecksum = get;
  badChecksum[25] ^= 0xFF;
  EXPECT_FALSE(request(badChecksum));
  EXPECT_EQ(result.status, RDM_DISPATCH_CHECKSUM_INVALID);

  EXPECT_FALSE(request(makeAnswer(DEVICE_LABEL, {})));
  EXPECT_EQ(result.status, RDM_DISPATCH_OK);
  EXPECT_FALSE(result.ready);
}

TEST_F(RdmDispatchTest, UnknownAndBlockedPidsAreNackedWithTheRequestsTransactionNumber) {
  EXPECT_TRUE(request(makeRequest(PARAMETER_DESCRIPTION, {0x80, 0x80}, GET_COMMAND, 0x37)));
  EXPECT_EQ(result.status, RDM_DISPATCH_OK);
  EXPECT_EQ(nackReasonOfReply(), NR_UNKNOWN_PID);
  EXPECT_EQ(reply.transactionNumber(), 0x37);
  EXPECT_EQ(reply.destinationUid(), kController);
  EXPECT_TRUE(isRdmChecksumValid(reply));

  devices.setBlockedPids({DEVICE_LABEL});
  EXPECT_TRUE(request(makeRequest(DEVICE_LABEL, {}, GET_COMMAND, 0x38)));
  EXPECT_EQ(nackReasonOfReply(), NR_UNKNOWN_PID);
  EXPECT_EQ(reply.transactionNumber(), 0x38);
  devices.setBlockedPids({});
  EXPECT_TRUE(request(makeRequest(DEVICE_LABEL, {})));
  EXPECT_EQ(reply.responseType(), RESPONSE_TYPE_ACK);
}

TEST_F(RdmDispatchTest, AnyRequestButAFileListReadRestartsTheFileList) {
  auto cursor = [&] { return devices.copyLocalDevice().ftc.fileListCursor; };
  devices.withLock([&] {
    auto& ftc = devices.getLocalDevice()->ftc;
    ftc.files.resize(11);
    for (size_t i = 0; i < ftc.files.size(); ++i) ftc.files[i].fileId = uint8_t(i + 1);
    ftc.fileListCursor = 5;
  });
  request(makeRequest(FTC_FILELIST, {}));
  EXPECT_EQ(cursor(), 10) << "a file-list read goes on from the cursor";
  request(makeRequest(FTC_FILELIST, {}, SET_COMMAND));
  EXPECT_EQ(cursor(), 0);
  devices.withLock([&] { devices.getLocalDevice()->ftc.fileListCursor = 3; });
  request(makeRequest(PARAMETER_DESCRIPTION, {}));
  EXPECT_EQ(cursor(), 0) << "also before an unknown PID is refused";
}

TEST_F(RdmDispatchTest, DiscoveryCommandsAreUnsupportedForEveryPidOfTheTable) {
  for (const RdmHandlerTableEntry& entry : rdmHandlerTable()) {
    SCOPED_TRACE(entry.key);
    ASSERT_TRUE(request(makeRequest(uint16_t(entry.key), {}, DISCOVERY_COMMAND)));
    EXPECT_EQ(nackReasonOfReply(), NR_UNSUPPORTED_COMMAND_CLASS);
    EXPECT_EQ(reply.commandClass(), DISCOVERY_COMMAND_RESPONSE);
    EXPECT_TRUE(isRdmChecksumValid(reply));
  }
}

TEST_F(RdmDispatchTest, AnUnknownCommandClassIsLoggedAndGetsNoReply) {
  CapturedLogLines log;
  EXPECT_FALSE(request(makeRequest(DEVICE_LABEL, {}, 0x40)));
  EXPECT_FALSE(result.ready);
  EXPECT_EQ(log.linesWith("Unimplemented RDM command class").at(0),
            "Unimplemented RDM command class 64");
}

// ---------------------------------------------------------------------------------------
// The field templates.

TEST_F(RdmDispatchTest, LabelRequests) {
  struct Case {
    const char* name;
    RdmFrame request;
    int nackReason;  // -1: ACK
    std::string labelAfter;
  };
  const Case cases[] = {
      {"GET with data", makeRequest(DEVICE_LABEL, {1}), NR_DATA_OUT_OF_RANGE, ""},
      {"SET 33 characters", makeRequest(DEVICE_LABEL, std::vector<uint8_t>(33, 'a'), SET_COMMAND),
       NR_DATA_OUT_OF_RANGE, ""},
      {"SET 5 characters", makeRequest(DEVICE_LABEL, labelBytes("Front"), SET_COMMAND), -1,
       "Front"},
      {"SET 32 characters", makeRequest(DEVICE_LABEL, std::vector<uint8_t>(32, 'z'), SET_COMMAND),
       -1, std::string(32, 'z')},
      {"SET empty", makeRequest(DEVICE_LABEL, {}, SET_COMMAND), -1, ""},
      {"SET model description", makeRequest(DEVICE_MODEL_DESCRIPTION, labelBytes("x"), SET_COMMAND),
       NR_UNSUPPORTED_COMMAND_CLASS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(request(c.request));
    EXPECT_TRUE(isRdmChecksumValid(reply));
    if (c.nackReason >= 0) {
      EXPECT_EQ(nackReasonOfReply(), c.nackReason);
    } else {
      EXPECT_EQ(reply.responseType(), RESPONSE_TYPE_ACK);
      EXPECT_EQ(reply.messageLength(), 24) << "an ACK to a SET carries no data";
      EXPECT_EQ(devices.copyLocalDevice().displayName(), c.labelAfter);
      const RdmLabel label = devices.copyLocalDevice().deviceLabel;
      for (size_t i = c.labelAfter.size(); i < label.size(); ++i) EXPECT_EQ(label[i], 0);
    }
  }

  request(makeRequest(DEVICE_LABEL, labelBytes("Front"), SET_COMMAND));
  ASSERT_TRUE(request(makeRequest(DEVICE_LABEL, {})));
  EXPECT_EQ(reply.parameterDataLength(), 5) << "no trailing zeros";
  EXPECT_EQ(reply.messageLength(), 29);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply.bytes[24]), 5), "Front");
}

TEST_F(RdmDispatchTest, NumberRequests) {
  struct Case {
    const char* name;
    RdmFrame request;
    int nackReason;
  };
  const Case cases[] = {
      {"SET DEVICE_HOURS 2 bytes", makeRequest(DEVICE_HOURS, {0, 1}, SET_COMMAND),
       NR_DATA_OUT_OF_RANGE},
      {"SET DEVICE_HOURS 4 bytes", makeRequest(DEVICE_HOURS, {0, 0, 1, 0}, SET_COMMAND), -1},
      {"SET FACTORY_DEFAULTS PDL 0", makeRequest(FACTORY_DEFAULTS, {}, SET_COMMAND), -1},
      {"SET BOOT_SOFTWARE_VERSION_ID",
       makeRequest(BOOT_SOFTWARE_VERSION_ID, {0, 0, 0, 1}, SET_COMMAND),
       NR_UNSUPPORTED_COMMAND_CLASS},
      {"GET LAMP_STATE with data", makeRequest(LAMP_STATE, {1}), NR_DATA_OUT_OF_RANGE},
      {"SET DMX_START_ADDRESS", makeRequest(DMX_START_ADDRESS, {0x02, 0x01}, SET_COMMAND), -1},
      {"SET 0x8080", makeRequest(0x8080, {0x7E}, SET_COMMAND), -1},
      {"SET IDENTIFY_DEVICE", makeRequest(IDENTIFY_DEVICE, {1}, SET_COMMAND), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(request(c.request));
    if (c.nackReason >= 0) {
      EXPECT_EQ(nackReasonOfReply(), c.nackReason);
    } else {
      EXPECT_EQ(reply.responseType(), RESPONSE_TYPE_ACK);
    }
  }
  const RdmDevice local = devices.copyLocalDevice();
  EXPECT_EQ(local.deviceHours, 256u);
  EXPECT_EQ(local.dmxStartAddress, 0x0201);
  EXPECT_EQ(local.manufacturerPidValue, 0x7E);
  EXPECT_EQ(local.identify, 1);

  ASSERT_TRUE(request(makeRequest(DEVICE_HOURS, {})));
  EXPECT_EQ(reply.parameterDataLength(), 4);
  EXPECT_EQ(readRdmUint32(reply.bytes, 24), 256u);
  ASSERT_TRUE(request(makeRequest(DMX_START_ADDRESS, {})));
  EXPECT_EQ(reply.messageLength(), 26);
  EXPECT_EQ(readRdmUint16(reply.bytes, 24), 0x0201);
  ASSERT_TRUE(request(makeRequest(FACTORY_DEFAULTS, {})));
  EXPECT_EQ(reply.parameterDataLength(), 1);
}

TEST_F(RdmDispatchTest, FactoryDefaultsRestoreAsksTheApproval) {
  CapturedLogLines log;
  int asked = 0;
  devices.setFactoryDefaultsApproval(
      [&](const RdmFrame&, RdmDeviceInfoManager&, RdmDispatchResult&) {
        ++asked;
        return false;
      });
  ASSERT_TRUE(request(makeRequest(FACTORY_DEFAULTS, {1}, SET_COMMAND)));
  EXPECT_EQ(nackReasonOfReply(), NR_ACTION_NOT_SUPPORTED);
  EXPECT_EQ(log.linesWith("RDM FACTORY_DEFAULTS request rejected").size(), 1u);
  ASSERT_TRUE(request(makeRequest(FACTORY_DEFAULTS, {}, SET_COMMAND)));
  EXPECT_EQ(nackReasonOfReply(), NR_ACTION_NOT_SUPPORTED) << "E1.20's form restores too";
  ASSERT_TRUE(request(makeRequest(FACTORY_DEFAULTS, {0}, SET_COMMAND)));
  EXPECT_EQ(reply.responseType(), RESPONSE_TYPE_ACK) << "a zero byte asks nothing";
  EXPECT_EQ(asked, 2);
}

TEST_F(RdmDispatchTest, FieldAnswersAreStoredAndChangesReportedOnce) {
  struct Change {
    RdmUid uid;
    uint16_t pid;
    std::vector<uint8_t> bytes;
  };
  std::vector<Change> changes;
  devices.setFieldChangedCallback(
      [&](const RdmUid& uid, RDMParameterID pid, const void* field, size_t length) {
        const auto* bytes = static_cast<const uint8_t*>(field);
        changes.push_back({uid, pid, {bytes, bytes + length}});
      });

  struct Case {
    uint16_t pid;
    std::vector<uint8_t> data;
    std::function<uint32_t(const RdmDevice&)> value;
    uint32_t expected;
  };
  const Case cases[] = {
      {IDENTIFY_DEVICE, {1}, [](const RdmDevice& d) { return d.identify; }, 1},
      {DMX_START_ADDRESS,
       {0x01, 0x02},
       [](const RdmDevice& d) { return d.dmxStartAddress; },
       0x0102},
      {BOOT_SOFTWARE_VERSION_ID,
       {1, 2, 3, 4},
       [](const RdmDevice& d) { return d.bootSoftwareVersionId; },
       0x01020304},
      {FACTORY_DEFAULTS, {1}, [](const RdmDevice& d) { return uint32_t(d.factoryDefaults); }, 1},
      {DEVICE_HOURS, {0, 0, 1, 0}, [](const RdmDevice& d) { return d.deviceHours; }, 256},
      {LAMP_HOURS, {0, 1, 0, 0}, [](const RdmDevice& d) { return d.lampHours; }, 0x10000},
      {LAMP_STRIKES, {0, 0, 0, 7}, [](const RdmDevice& d) { return d.lampStrikes; }, 7},
      {LAMP_STATE, {2}, [](const RdmDevice& d) { return d.lampState; }, 2},
      {LAMP_ON_MODE, {3}, [](const RdmDevice& d) { return d.lampOnMode; }, 3},
      {DEVICE_POWER_CYCLES,
       {0, 0, 2, 0},
       [](const RdmDevice& d) { return d.devicePowerCycles; },
       512},
      {0x8080, {9}, [](const RdmDevice& d) { return d.manufacturerPidValue; }, 9},
      // A short answer is the number its bytes give; nothing after the data is read.
      {DEVICE_HOURS, {0x01, 0x02}, [](const RdmDevice& d) { return d.deviceHours; }, 0x0102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    changes.clear();
    dispatch(makeAnswer(c.pid, c.data));
    EXPECT_EQ(c.value(*devices.copyRemoteDevice(kDevice)), c.expected);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].uid, kDevice);
    EXPECT_EQ(changes[0].pid, c.pid);
    EXPECT_EQ(changes[0].bytes.size(), c.data.size());
  }

  const std::pair<uint16_t, RdmLabel RdmDevice::*> labels[] = {
      {DEVICE_LABEL, &RdmDevice::deviceLabel},
      {DEVICE_MODEL_DESCRIPTION, &RdmDevice::modelDescription},
      {MANUFACTURER_LABEL, &RdmDevice::manufacturerLabel},
      {SOFTWARE_VERSION_LABEL, &RdmDevice::softwareVersionLabel},
      {BOOT_SOFTWARE_VERSION_LABEL, &RdmDevice::bootSoftwareVersionLabel},
  };
  for (const auto& [pid, field] : labels) {
    SCOPED_TRACE(pid);
    changes.clear();
    dispatch(makeAnswer(pid, labelBytes("Moving head")));
    dispatch(makeAnswer(pid, labelBytes("Moving head")));
    EXPECT_EQ(rdmLabelText(devices.copyRemoteDevice(kDevice).value().*field), "Moving head");
    ASSERT_EQ(changes.size(), 1u) << "a second identical answer reports nothing";
    EXPECT_EQ(std::string(changes[0].bytes.begin(), changes[0].bytes.end()), "Moving head");
  }

  // A long label is cut at 32 characters, a shorter one after it zero-padded.
  changes.clear();
  dispatch(makeAnswer(DEVICE_LABEL, std::vector<uint8_t>(40, 'q')));
  dispatch(makeAnswer(DEVICE_LABEL, labelBytes("ab")));
  const RdmLabel label = devices.copyRemoteDevice(kDevice)->deviceLabel;
  EXPECT_EQ(rdmLabelText(label), "ab");
  EXPECT_TRUE(std::all_of(label.begin() + 2, label.end(), [](char c) { return c == 0; }));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].bytes.size(), 32u) << "never more bytes than the field holds";
}

TEST(RdmHandlerTableTest, FortySixHandlersSortedWithTheirOwnKeysAndFortyThreeSupported) {
  const RdmHandlerTable& table = rdmHandlerTable();
  ASSERT_EQ(table.size(), 46u);
  for (size_t i = 0; i < table.size(); ++i) {
    ASSERT_NE(table[i].handler, nullptr);
    EXPECT_EQ(table[i].key, table[i].handler->pid());
    if (i > 0) {
      EXPECT_LT(table[i - 1].key, table[i].key);
    }
    EXPECT_EQ(findRdmHandler(table, uint16_t(table[i].key)), table[i].handler);
  }
  EXPECT_EQ(findRdmHandler(table, PARAMETER_DESCRIPTION), nullptr);
  EXPECT_EQ(findRdmHandler(table, 0x0000), nullptr);
  EXPECT_EQ(findRdmHandler(table, 0xFFFF), nullptr);

  struct Bounds {
    uint16_t pid, minPdl, maxPdl;
  };
  for (const Bounds& b : {Bounds{DEVICE_INFO, 0, 19}, Bounds{DMX_PERSONALITY_DESCRIPTION, 1, 35},
                          Bounds{FTC_TRANSFER_UPLOAD, 1, 231}, Bounds{DNS_HOSTNAME, 0, 63},
                          Bounds{0x8080, 0, 1}, Bounds{SLOT_DESCRIPTION, 2, 34}}) {
    const RdmHandler* handler = findRdmHandler(table, b.pid);
    ASSERT_NE(handler, nullptr) << b.pid;
    EXPECT_EQ(handler->minPdl(), b.minPdl) << b.pid;
    EXPECT_EQ(handler->maxPdl(), b.maxPdl) << b.pid;
  }

  RdmDevice local;
  buildSupportedParameterList(table, local);
  ASSERT_EQ(local.supportedParameters.size(), 43u);
  EXPECT_TRUE(std::is_sorted(local.supportedParameters.begin(), local.supportedParameters.end()));
  for (uint16_t excluded : {SUPPORTED_PARAMETERS, DEVICE_INFO, IDENTIFY_DEVICE}) {
    EXPECT_EQ(
        std::count(local.supportedParameters.begin(), local.supportedParameters.end(), excluded),
        0);
  }
}

TEST(RdmHandlerTableTest, WriteGetRequestAsksFromTheLocalUid) {
  RdmDeviceInfoManager devices;
  devices.setLocalUid(RdmUid(0x7FF0, 9));
  std::array<uint8_t, 257> buffer{};
  const auto written = findRdmHandler(rdmHandlerTable(), LAMP_HOURS)
                           ->writeGetRequest(kDevice, devices, buffer, 0x11);
  ASSERT_EQ(written.size(), 26u);
  RdmFrame frame;
  frame.bytes = buffer;
  EXPECT_EQ(frame.sourceUid(), RdmUid(0x7FF0, 9));
  EXPECT_EQ(frame.destinationUid(), kDevice);
  EXPECT_EQ(frame.transactionNumber(), 0x11);
  EXPECT_EQ(frame.parameterId(), LAMP_HOURS);
  EXPECT_EQ(frame.commandClass(), GET_COMMAND);
  EXPECT_EQ(frame[16], 1);
  EXPECT_TRUE(isRdmChecksumValid(frame));
}

}  // namespace
