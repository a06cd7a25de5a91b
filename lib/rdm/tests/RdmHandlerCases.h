#pragma once

// The table runner of the parameter-handler tests: one row per request to our responder
// (through handleRequest) or per answer from a device (through handleMembers), each on a
// fresh engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"

namespace rdm_test {

using Bytes = std::vector<uint8_t>;
inline constexpr int ACK = -1;

struct Engine {
  Engine() {
    devices.setFieldChangedCallback([this](const RdmUid&, rdm::RDMParameterID pid, const void*,
                                           size_t) { fieldChanges.push_back(pid); });
  }

  bool request(const RdmFrame& frame) {
    result = RdmDispatchResult{};
    result.response = &reply;
    reply = RdmFrame{};
    return manager.handleRequest(frame, frame.validLength(), result, RdmTransport::ART_RDM);
  }
  void answer(const RdmFrame& frame) {
    result = RdmDispatchResult{};
    result.response = &reply;
    manager.dispatcher().handleMembers(frame, result, RdmTransport::ART_RDM);
  }
  RdmDevice& local() { return *devices.getLocalDevice(); }

  OVConfig config;
  ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager{devices, clock, config};
  RdmFrame reply;
  RdmDispatchResult result;
  std::vector<uint16_t> fieldChanges;
};

// Every stored value of a record, for "changes nothing" rows.
inline std::string dumpRecord(const RdmDevice& d) {
  std::ostringstream out;
  auto bytes = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) out << int(static_cast<const uint8_t*>(p)[i]) << ',';
    out << ';';
  };
  auto words = [&](const std::vector<uint16_t>& v) {
    for (uint16_t w : v) out << w << ',';
    out << ';';
  };
  out << d.deviceModelId << ';' << d.productCategory << ';' << d.softwareVersionId << ';'
      << d.bootSoftwareVersionId << ';' << d.subDeviceCount << ';' << int(d.sensorCount) << ';'
      << int(d.identify) << ';' << d.factoryDefaults << ';' << d.dmxStartAddress << ';'
      << d.dmxFootprint << ';' << int(d.currentPersonality) << ';' << int(d.personalityCount) << ';'
      << int(d.manufacturerPidValue) << ';' << d.deviceHours << ';' << d.lampHours << ';'
      << d.lampStrikes << ';' << int(d.lampState) << ';' << int(d.lampOnMode) << ';'
      << d.devicePowerCycles << ';' << d.slotCount << ';';
  bytes(d.rdmProtocolVersion.data(), 2);
  for (const RdmLabel* l : {&d.modelDescription, &d.manufacturerLabel, &d.deviceLabel,
                            &d.softwareVersionLabel, &d.bootSoftwareVersionLabel})
    bytes(l->data(), l->size());
  words(d.productDetailIds);
  words(d.languages);
  words(d.supportedParameters);
  for (const auto& [k, p] : d.personalityDescriptions) {
    out << int(k) << '=' << p.footprint;
    bytes(p.description.data(), p.description.size());
  }
  for (const RdmSlotEntry& s : d.slots) {
    out << s.slotOffset << ',' << int(s.slotType) << ',' << s.slotLabelId << ','
        << int(s.defaultValue);
    bytes(s.description.data(), s.description.size());
  }
  bytes(d.dnsHostName.data(), d.dnsHostName.size());
  for (const auto& [k, i] : d.interfaces) {
    out << k << '=' << i.interfaceId << ',' << i.hardwareType << ',' << int(i.dhcp) << ','
        << int(i.zeroconfMode) << ',' << int(i.prefixLength) << ',' << i.ipv4Address << ','
        << i.defaultRoute;
    bytes(i.label.data(), i.label.size());
    bytes(i.macAddress.data(), i.macAddress.size());
  }
  for (const auto& [k, s] : d.sensors) {
    out << int(k) << '=' << int(s.type) << ',' << int(s.unit) << ',' << int(s.prefix) << ','
        << s.rangeMinimum << ',' << s.rangeMaximum << ',' << s.normalMinimum << ','
        << s.normalMaximum << ',' << int(s.recordedValueSupport) << ',' << s.presentValue << ','
        << s.lowestValue << ',' << s.highestValue << ',' << s.recordedValue;
    bytes(s.description.data(), s.description.size());
  }
  return out.str();
}

inline bool hasLine(const mx::test::CapturedLogLines& log, const std::string& text) {
  const auto lines = log.messages();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A request to our responder and what it must answer.
struct ResponderCase {
  const char* name;
  std::function<void(RdmDeviceInfoManager&)> before{};  // local record, hooks
  RdmFrame request{};
  int nack = ACK;               // ACK or the NACK reason
  std::optional<Bytes> data{};  // the ACK's data, when checked
  int messageLength = 0;        // checked when not 0
  std::function<void(RdmDevice& local)> after{};
  std::string log{};  // one log text that must appear, exactly
};

inline void runResponderCases(std::span<const ResponderCase> cases) {
  for (const ResponderCase& c : cases) {
    SCOPED_TRACE(c.name);
    mx::test::CapturedLogLines log;
    Engine engine;
    if (c.before) c.before(engine.devices);
    ASSERT_TRUE(engine.request(c.request)) << "every request gets a reply";
    const RdmFrame& reply = engine.reply;
    EXPECT_TRUE(isRdmChecksumValid(reply));
    EXPECT_TRUE(reply.isPdlConsistent());
    EXPECT_EQ(reply.transactionNumber(), c.request.transactionNumber());
    EXPECT_EQ(reply.parameterId(), c.request.parameterId());
    EXPECT_EQ(reply.commandClass(), c.request.commandClass() + 1);
    if (c.nack == ACK) {
      EXPECT_EQ(reply.responseType(), rdm::RESPONSE_TYPE_ACK);
      if (c.data) {
        const auto got = reply.parameterData();
        EXPECT_EQ(Bytes(got.begin(), got.end()), *c.data);
      }
    } else {
      EXPECT_EQ(reply.responseType(), rdm::RESPONSE_TYPE_NACK_REASON);
      EXPECT_EQ(reply.parameterDataLength(), 2);
      EXPECT_EQ(readRdmUint16(reply.bytes, rdm::RDM_OFFSET_PARAMETER_DATA), c.nack);
    }
    if (c.messageLength != 0) {
      EXPECT_EQ(int(reply.messageLength()), c.messageLength);
    }
    if (c.after) c.after(engine.local());
    if (!c.log.empty()) {
      EXPECT_TRUE(hasLine(log, c.log)) << c.log;
    }
  }
}

// An answer of kDevice and what it does to kDevice's record.
struct AnswerCase {
  const char* name;
  // Set: the record exists before, seeded by it. Empty: there is no record before.
  std::function<void(RdmDevice&)> seed{};
  RdmFrame answer{};
  // Without a seed: whether the answer creates the record (false: only looked up).
  bool creates = true;
  // Checks the record after; empty with a seed: the record must be unchanged.
  std::function<void(const RdmDevice&)> after{};
  std::string log{};  // one log text that must appear, exactly
  size_t fieldChanges = 0;
};

inline void runAnswerCases(std::span<const AnswerCase> cases) {
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    mx::test::CapturedLogLines log;
    Engine engine;
    std::string before;
    if (c.seed) {
      engine.devices.withLock([&] {
        RdmDevice* record = engine.devices.getOrCreateRemoteDevice(kDevice, false);
        c.seed(*record);
        before = dumpRecord(*record);
      });
    }
    engine.answer(c.answer);
    EXPECT_EQ(engine.result.status, RDM_DISPATCH_OK);
    EXPECT_FALSE(engine.result.ready) << "answers are never answered";
    const auto record = engine.devices.copyRemoteDevice(kDevice);
    if (!c.seed && !c.creates) {
      EXPECT_FALSE(record) << "the record is only looked up";
    } else {
      ASSERT_TRUE(record);
      if (c.after) {
        c.after(*record);
      } else if (c.seed) {
        EXPECT_EQ(dumpRecord(*record), before) << "the answer changes nothing";
      }
    }
    EXPECT_EQ(engine.fieldChanges.size(), c.fieldChanges);
    if (!c.log.empty()) {
      EXPECT_TRUE(hasLine(log, c.log)) << c.log;
    }
  }
}

// A GET_COMMAND_RESPONSE of kDevice.
inline RdmFrame answerOf(uint16_t pid, const Bytes& data) { return makeAnswer(pid, data); }
inline RdmFrame get(uint16_t pid, const Bytes& data = {}) { return makeRequest(pid, data); }
inline RdmFrame set(uint16_t pid, const Bytes& data = {}) {
  return makeRequest(pid, data, rdm::SET_COMMAND);
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
template <size_t N>
inline void setText(std::array<char, N>& field, const std::string& s) {
  field.fill('\0');
  std::copy_n(s.begin(), std::min(s.size(), N), field.begin());
}

}  // namespace rdm_test
