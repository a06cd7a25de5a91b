// The RDM exchange under the file-transfer client: requests written by the real writer,
// answers handed to the response listener from another thread, and time driven by the test.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "DeviceApiOV.h"
#include "E137_4Client.h"
#include "FakeDeviceController.h"
#include "FtcNetworkManagers.h"
#include "RdmParameterId.h"

namespace {

using mx::core::DeviceApiOV;
using mx::test::FtcNetworkManagers;
using mx::test::rdmAnswer;

// The two UIDs share their first part and differ only in the second, so a match on the first part
// alone would accept the wrong device's answers.
constexpr RdmUid kUid{0x7a70, 0x00c0ffee};
constexpr RdmUid kOtherUid{0x7a70, 0x00c0fff0};
constexpr uint16_t kPid = 0x1201;
// Answers to this PID are not put in the queue at all, so a request for it times out even when a
// matching answer was delivered before.
constexpr uint16_t kNonFtcPid = 0x00F0;
constexpr uint8_t ACK = rdm::RESPONSE_TYPE_ACK;
constexpr uint8_t TIMER = rdm::RESPONSE_TYPE_ACK_TIMER;
constexpr uint8_t NACK = rdm::RESPONSE_TYPE_NACK_REASON;

// One exchange under test with a simulated clock. The api is declared after the controller and
// managers it points to, so it is destroyed before them. The timing callbacks hold this, so a Rig
// must stay where it was built.
struct Rig {
  explicit Rig(bool withManagers)
      : api(controller, nullptr, withManagers ? &managers : nullptr, nullptr) {
    mx::core::RdmExchangeTiming timing;
    timing.now = [this] { return nowNanos; };
    // No real waiting: the clock jumps to the deadline, as if nothing came.
    timing.waitUntil = [this](std::condition_variable&, std::unique_lock<std::mutex>&,
                              int64_t deadline) {
      // Records how long the exchange meant to wait, in milliseconds: from 5'000'000'000 ns to a
      // deadline of 8'000'000'000 ns gives 3000. An empty list therefore means that the answer was
      // already queued or that no wait was reached.
      waits.push_back((deadline - nowNanos) / 1'000'000);
      // Moving the clock is what ends the wait. If it stood still, the deadline would never be
      // reached.
      nowNanos = deadline;
    };
    // Sleeps are kept apart from waits, so a row can tell an ACK_TIMER delay from a search for an
    // answer. The clock advances here too, so deadlines set after the sleep count from the later
    // time.
    timing.sleep = [this](std::chrono::milliseconds duration) {
      sleeps.push_back(duration.count());
      nowNanos += duration.count() * 1'000'000;
    };
    api.setRdmExchangeTiming(timing);
  }

  // An answer to a request not yet written, queued now: the writer's next request gets the
  // transaction number after the one used here.
  void prefeed(uint16_t pid, const RdmUid& from = kUid, int transactionDelta = 1,
               const std::function<void(RdmFrame&)>& mutate = {}) {
    std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
    // This request is only written, not sent. It uses up one transaction number n, so the
    // exchange's own request gets n + 1, which the default delta of 1 matches. The UID given as
    // its destination becomes the one that answers.
    const auto request = managers.writer.writeRequest(from, buffer, rdm::GET_COMMAND, pid, {});
    RdmFrame answer = rdmAnswer(request, ACK, {0x42}, transactionDelta);
    // Runs on the finished answer just before delivery, so a row can break single fields of an
    // otherwise matching message.
    if (mutate) mutate(answer);
    managers.deliver({answer});
  }

  mx::test::FakeDeviceController controller;
  FtcNetworkManagers managers;
  DeviceApiOV api;
  ResolvedDevice device;
  int64_t nowNanos = 5'000'000'000;
  std::vector<int64_t> waits;
  std::vector<int64_t> sleeps;
};

// One frame the fake device sends back. The defaults describe a fitting answer, so a row names
// only the field that it makes wrong.
struct Answer {
  uint8_t type;
  std::vector<uint8_t> data;
  // Offset from the transaction number of the request being answered: 0 fits it, 1 makes the
  // answer look like one to a later request.
  int transactionDelta = 0;
  uint16_t pid = 0;                          // the row's PID when 0
  std::optional<uint8_t> commandClass = {};  // the row's command class + 1 when absent
};

// What exchangeRdm should return. The reason stays 0 unless the answer is a NACK, whose two data
// bytes give it, high byte first: 00 06 is 6.
struct Result {
  uint8_t type;
  std::vector<uint8_t> data;
  uint16_t nackReason = 0;
};

// One case of the table. The defaults fit a GET that is answered at once: one send, no wait, no
// sleep and no warning. Waits and sleeps are in milliseconds and are compared exactly, order
// included.
struct Row {
  const char* what;
  std::vector<std::vector<Answer>> answers;  // per request sent
  std::optional<Result> result;
  size_t sends = 1;
  std::vector<int64_t> waits = {};
  std::vector<int64_t> sleeps = {};
  uint8_t commandClass = rdm::GET_COMMAND;
  uint16_t pid = kPid;
  // Runs after the fake device is set up and before the exchange, so it can queue answers early or
  // switch sending off.
  std::function<void(Rig&)> before = {};
  bool withManagers = true;
  size_t warnings = 0;
};

// Answers the first count requests with an ACK_TIMER of 100 ms and the one after them with last.
// An empty last means silence: timers(1) answers the first request and leaves the follow-up
// without an answer.
std::vector<std::vector<Answer>> timers(size_t count, std::vector<Answer> last = {}) {
  std::vector<std::vector<Answer>> out(count, {{TIMER, {0x00, 0x01}}});
  out.push_back(std::move(last));
  return out;
}

const std::vector<uint8_t> kRequestData = {0x01, 0x02};

// Checks the bytes handed to the network. The first frame must be the caller's request, and each
// later one a queued-message poll that is a GET even when the request was a SET.
void checkFrames(const Row& row, const std::vector<std::vector<uint8_t>>& sent) {
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    RdmFrame frame;
    // Must come before the copy, which would otherwise write past the end of the fixed-size frame.
    ASSERT_LE(sent[i].size(), frame.size());
    std::copy(sent[i].begin(), sent[i].end(), frame.bytes.begin());
    EXPECT_EQ(sent[i].size(), frame.validLength());
    EXPECT_TRUE(isRdmChecksumValid(frame));
    EXPECT_EQ(frame.destinationUid(), kUid);
    EXPECT_EQ(frame.sourceUid(), RdmUid(0x4d58, 0x00000001));
    EXPECT_EQ(frame.subDevice(), 0);
    EXPECT_EQ(frame[rdm::RDM_OFFSET_PORT_ID], 1);
    if (i == 0) {
      EXPECT_EQ(frame.commandClass(), row.commandClass);
      EXPECT_EQ(frame.parameterId(), row.pid);
      const auto data = frame.parameterData();
      EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), kRequestData);
    } else {
      // GET QUEUED_MESSAGE for status type error.
      EXPECT_EQ(frame.commandClass(), rdm::GET_COMMAND);
      EXPECT_EQ(frame.parameterId(), 0x0020);
      EXPECT_EQ(frame.parameterDataLength(), 1);
      EXPECT_EQ(frame[rdm::RDM_OFFSET_PARAMETER_DATA], 0x04);
    }
  }
}

TEST(RdmExchangeTest, RequestsAnswersAndFollowUps) {
  // Queues one matching answer first and count useless ones behind it, to test the queue limit.
  // Each prefeed uses a transaction number, so the first must look further ahead: with count 63 it
  // takes n, the others n + 1 to n + 63, and the exchange sends n + 64, which is n + 1 + 63.
  const auto otherAnswers = [](size_t count) {
    return [count](Rig& rig) {
      // Each queued answer takes a transaction number of the writer.
      rig.prefeed(kPid, kUid, 1 + int(count));
      for (size_t i = 0; i < count; ++i) rig.prefeed(kPid, kOtherUid, 0);
    };
  };
  // Each ACK_TIMER leads to one sleep and one follow-up, at most eight, so nine timers mean nine
  // sends but eight sleeps. In the row where a follow-up takes any transaction number, the ACK
  // arrives ahead of the timer and stays queued; the follow-up then finds it without waiting,
  // though the device is silent. FF FF would be 6553500 ms and is cut to 10000 each time, but
  // logged once per exchange.
  const std::vector<Row> rows = {
      {"an ACK is the result", {{{ACK, {1, 2, 3}}}}, Result{ACK, {1, 2, 3}}},
      {"a NACK carries its reason", {{{NACK, {0x00, 0x06}}}}, Result{NACK, {0x00, 0x06}, 6}},
      {"ACK_OVERFLOW is handed on", {{{3, {9}}}}, Result{3, {9}}},
      {"a SET is not answered by a GET response",
       {{{ACK, {}, 0, 0, rdm::GET_COMMAND_RESPONSE}}},
       std::nullopt,
       1,
       {3000},
       {},
       rdm::SET_COMMAND},
      {"a SET takes its SET response", {{{ACK, {}}}}, Result{ACK, {}}, 1, {}, {}, rdm::SET_COMMAND},
      {"another transaction number is not taken by the first wait",
       {{{ACK, {9}, 1}}},
       std::nullopt,
       1,
       {3000}},
      {"the queued-message follow-up takes any transaction number",
       {{{ACK, {9}, 1}, {TIMER, {0x00, 0x00}}}, {}},
       Result{ACK, {9}},
       2,
       {},
       {0}},
      {"an answer of another PID is not taken", {{{ACK, {}, 0, 0x1202}}}, std::nullopt, 1, {3000}},
      {"an answer of another UID is not taken",
       {},
       std::nullopt,
       1,
       {3000},
       {},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) { rig.prefeed(kPid, kOtherUid); }},
      {"ACK_TIMER 00 0A sleeps 1000 ms, then GET QUEUED_MESSAGE",
       {{{TIMER, {0x00, 0x0A}}}, {{ACK, {7}}}},
       Result{ACK, {7}},
       2,
       {},
       {1000}},
      {"a SET's follow-up waits for the SET response",
       {{{TIMER, {0x00, 0x01}}}, {{ACK, {}, 0, 0, rdm::SET_COMMAND_RESPONSE}}},
       Result{ACK, {}},
       2,
       {},
       {100},
       rdm::SET_COMMAND},
      {"ACK_TIMER with one data byte is returned as it came", {{{TIMER, {5}}}}, Result{TIMER, {5}}},
      {"a follow-up ACK_TIMER with three bytes is the result",
       {{{TIMER, {0x00, 0x01}}}, {{TIMER, {1, 2, 3}}}},
       Result{TIMER, {1, 2, 3}},
       2,
       {},
       {100}},
      {"follow-ups take each new delay",
       {{{TIMER, {0x00, 0x01}}}, {{TIMER, {0x00, 0x02}}}, {{ACK, {}}}},
       Result{ACK, {}},
       3,
       {},
       {100, 200}},
      {"eight follow-ups may still end in an answer",
       timers(8, {{ACK, {4}}}),
       Result{ACK, {4}},
       9,
       {},
       std::vector<int64_t>(8, 100)},
      {"nine ACK_TIMERs give nothing",
       timers(9),
       std::nullopt,
       9,
       {},
       std::vector<int64_t>(8, 100)},
      {"a silent follow-up gives nothing", timers(1), std::nullopt, 2, {3000}, {100}},
      {"FF FF waits 10 s, with one warning",
       {{{TIMER, {0xFF, 0xFF}}}, {{TIMER, {0xFF, 0xFF}}}, {{ACK, {}}}},
       Result{ACK, {}},
       3,
       {},
       {10000, 10000},
       rdm::GET_COMMAND,
       kPid,
       {},
       true,
       1},
      {"3 s of silence give nothing", {}, std::nullopt, 1, {3000}},
      {"an answer queued before the wait is found",
       {},
       Result{ACK, {0x42}},
       1,
       {},
       {},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) { rig.prefeed(kPid); }},
      {"64 queued answers keep the oldest",
       {},
       Result{ACK, {0x42}},
       1,
       {},
       {},
       rdm::GET_COMMAND,
       kPid,
       otherAnswers(63)},
      {"the 65th queued answer drops the oldest",
       {},
       std::nullopt,
       1,
       {3000},
       {},
       rdm::GET_COMMAND,
       kPid,
       otherAnswers(64)},
      {"a discard of the UID removes its answers",
       {},
       std::nullopt,
       1,
       {3000},
       {},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) {
         // This answer would fit the coming request, as an earlier row shows, so the timeout can
         // only come from the discard.
         rig.prefeed(kPid);
         rig.api.discardRdmResponses(kUid);
       }},
      {"a discard of another UID keeps them",
       {},
       Result{ACK, {0x42}},
       1,
       {},
       {},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) {
         rig.prefeed(kPid);
         rig.api.discardRdmResponses(kOtherUid);
       }},
      {"a message shorter than 24 bytes is ignored",
       {},
       std::nullopt,
       1,
       {3000},
       {},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) {
         rig.prefeed(kPid, kUid, 1, [](RdmFrame& f) {
           // 24 is the message length without parameter data. The data length is set to 0 as well,
           // so that the minimum of 24 is the rule broken here.
           f[rdm::RDM_OFFSET_MESSAGE_LENGTH] = 23;
           f[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH] = 0;
         });
       }},
      {"a message shorter than 24 plus its data length is ignored",
       {},
       std::nullopt,
       1,
       {3000},
       {},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) {
         // The answer carries one data byte, so its message length is 25. Claiming two data bytes
         // would need 26.
         rig.prefeed(kPid, kUid, 1,
                     [](RdmFrame& f) { f[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH] = 2; });
       }},
      {"an answer to a PID outside file transfer is never queued",
       {},
       std::nullopt,
       1,
       {3000},
       {},
       rdm::GET_COMMAND,
       kNonFtcPid,
       [](Rig& rig) { rig.prefeed(kNonFtcPid); }},
      {"no network managers: nothing",
       {{{ACK, {}}}},
       std::nullopt,
       0,
       {},
       {},
       rdm::GET_COMMAND,
       kPid,
       {},
       false},
      {"RDM mode disabled: nothing sent",
       {{{ACK, {}}}},
       std::nullopt,
       0,
       {},
       {},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) { rig.managers.writer.setMode(ProtocolMode::Disabled); }},
      {"RDM queries off: nothing sent",
       {{{ACK, {}}}},
       std::nullopt,
       0,
       {},
       {},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) { rig.managers.writer.setQueriesEnabled(false); }},
      {"a failed send: nothing, no wait",
       {{{ACK, {}}}},
       std::nullopt,
       0,
       {},
       {},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) { rig.managers.failSends = true; }},
      {"a refused follow-up: nothing",
       {{{TIMER, {0x00, 0x01}}}},
       std::nullopt,
       1,
       {},
       {100},
       rdm::GET_COMMAND,
       kPid,
       [](Rig& rig) {
         // Replaces the Rig's timing for this row. The wait callback can stay empty because the
         // first answer is already queued when the exchange looks for it, and the refused
         // follow-up ends the exchange before another wait.
         rig.api.setRdmExchangeTiming({[&rig] { return rig.nowNanos; },
                                       {},
                                       [&rig](std::chrono::milliseconds d) {
                                         rig.sleeps.push_back(d.count());
                                         // The sleep lies between the first request and the
                                         // follow-up, so switching the mode off here lets the
                                         // first go out and has the second refused.
                                         rig.managers.writer.setMode(ProtocolMode::Disabled);
                                       }});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    mx::test::CapturedLogLines logs;
    // A new Rig for each row starts the clock, the answer queue and the transaction numbers
    // afresh, so rows cannot affect each other.
    Rig rig(row.withManagers);
    rig.managers.device = [&](std::span<const uint8_t> request, size_t index) {
      std::vector<RdmFrame> frames;
      // Requests beyond the row's list get no answer, which is how a row with an empty list stands
      // for a silent device.
      if (index >= row.answers.size()) return frames;
      for (const Answer& a : row.answers[index]) {
        RdmFrame frame =
            rdmAnswer(request, a.type, a.data, a.transactionDelta, a.pid != 0 ? a.pid : row.pid);
        // In RDM a response class is the request class plus one, so GET 0x20 is answered by 0x21
        // and SET 0x30 by 0x31. The row's class is used for follow-ups too, so a SET row gets SET
        // responses to its queued-message GETs.
        frame[rdm::RDM_OFFSET_COMMAND_CLASS] = a.commandClass.value_or(row.commandClass + 1);
        // The command class was changed after the frame was built, so the checksum has to be
        // computed again.
        appendRdmChecksum(frame);
        frames.push_back(frame);
      }
      return frames;
    };
    if (row.before) row.before(rig);
    const auto result =
        rig.api.exchangeRdm(rig.device, kUid, row.commandClass, row.pid, kRequestData);
    // Stops the whole test on a mismatch, because the block below reads both optionals. Later rows
    // are then not run.
    ASSERT_EQ(result.has_value(), row.result.has_value());
    if (result) {
      EXPECT_EQ(result->responseType, row.result->type);
      EXPECT_EQ(result->parameterData, row.result->data);
      EXPECT_EQ(result->nackReason, row.result->nackReason);
    }
    const auto sent = rig.managers.sent();
    EXPECT_EQ(sent.size(), row.sends);
    checkFrames(row, sent);
    EXPECT_EQ(rig.waits, row.waits);
    EXPECT_EQ(rig.sleeps, row.sleeps);
    const auto warnings = logs.linesWith("RDM ACK_TIMER delay capped");
    EXPECT_EQ(warnings.size(), row.warnings);
    // The warning has to name the delay the device asked for, 0xFFFF times 100 ms, and not only
    // the capped one.
    for (const std::string& line : warnings) EXPECT_NE(line.find("6553500"), std::string::npos);
  }
}

TEST(RdmExchangeTest, AckTimerDelayIsTwoBytesInTenthsOfASecond) {
  // The two bytes are read high byte first and multiplied by 100 to give milliseconds: 01 00 is
  // 256, hence 25600. Any length other than two gives no delay, which is different from the valid
  // delay 0.
  const std::vector<std::pair<std::vector<uint8_t>, std::optional<uint32_t>>> rows = {
      {{0x00, 0x0A}, 1000},    {{0x00, 0x00}, 0},      {{0x01, 0x00}, 25600},
      {{0xFF, 0xFF}, 6553500}, {{0x0A}, std::nullopt}, {{0, 0, 1}, std::nullopt},
      {{}, std::nullopt}};
  for (const auto& [data, delay] : rows) {
    EXPECT_EQ(DeviceApiOV::ackTimerDelay(data), delay) << data.size();
  }
}

TEST(RdmExchangeTest, TheListenerIsRegisteredOnceAndOutlivesTheApi) {
  FtcNetworkManagers managers;
  mx::test::FakeDeviceController controller;
  auto api = std::make_unique<DeviceApiOV>(controller, nullptr, &managers, nullptr);
  EXPECT_EQ(managers.listenerCount(), 1u);
  // The listener has to cope with its API being destroyed while the managers still call it.
  api.reset();
  // The managers keep the listener: an answer after the API is gone lands nowhere.
  std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
  const auto request = managers.writer.writeRequest(kUid, buffer, rdm::GET_COMMAND, kPid, {});
  // There is no result to check here. The delivery must simply return without touching the
  // destroyed API.
  managers.deliver({rdmAnswer(request, ACK)});
  DeviceApiOV withoutManagers(controller, nullptr, nullptr, nullptr);
  // Still 1: the first listener was kept, and an API built without managers adds none.
  EXPECT_EQ(managers.listenerCount(), 1u);
}

// Uses the real clock and condition variable, since no timing is set, to cover the wake-up that
// the simulated clock skips.
TEST(RdmExchangeTest, AnAnswerFromAnotherThreadWakesTheWait) {
  FtcNetworkManagers managers(true);
  mx::test::FakeDeviceController controller;
  DeviceApiOV api(controller, nullptr, &managers, nullptr);
  managers.device = [](std::span<const uint8_t> request, size_t) {
    // The delay gives the exchange time to enter its wait before the answer arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::vector<RdmFrame>{rdmAnswer(request, ACK, {1})};
  };
  const auto started = std::chrono::steady_clock::now();
  const auto result = api.exchangeRdm(ResolvedDevice{}, kUid, rdm::GET_COMMAND, kPid, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->parameterData, std::vector<uint8_t>{1});
  // A missed wake-up would show only when the 3 s wait runs out, so staying under 2 s shows that
  // the answer itself ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
