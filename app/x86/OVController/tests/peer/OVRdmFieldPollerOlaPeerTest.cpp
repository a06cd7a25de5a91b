// Field pollers against olad's dummy RDM responders and its ACK_TIMER responder: a small loop
// plays the poll manager over our RDM engine and our Art-Net engine (scheduler, dispatcher,
// ArtRdm intake) on real time, the way the controller tick will. tshark in olad's namespace
// watches what each device is asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArtNetControllerHandlers.h"
#include "ArtNetDispatcher.h"
#include "ArtNetPacketImages.h"
#include "ArtNetScheduler.h"
#include "ArtRdmMembers.h"
#include "ArtTodController.h"
#include "BoostUdpFactory.h"
#include "MonotonicClock.h"
#include "NetworkNamespace.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVRdmFieldPoller.h"
#include "OVSocketManager.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmPollManagerPlay.h"
#include "RdmTestSupport.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"

namespace {

using namespace std::chrono_literals;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

const IPv4 kOurIp = IPv4::fromOctets(10, 96, 0, 1);
const IPv4 kPeerIp = IPv4::fromOctets(10, 96, 0, 2);
const RdmUid kControllerUid(0x7FF0, 0x19);
constexpr uint8_t kPortAddress = 1;  // olad's dummy device is patched to universe 1
constexpr int64_t kNanosPerMs = 1'000'000;
// E1.20 status type of a QUEUED_MESSAGE GET: the queued messages of every level.
constexpr uint8_t kStatusAdvisory = 0x02;

int64_t steadyMicros() { return monotonicNanos() / 1000; }

// The UIDs olad's node lists in its ArtTodData.
class TodCollector : public ArtTodController {
 public:
  void todDataReceived(IPv4, OVNetworkLinkInterface*, std::span<const uint8_t> packet) override {
    const size_t count = std::min<size_t>(packet[ArtTodDataHandler::UID_COUNT],
                                          (packet.size() - ArtTodDataHandler::MIN_LENGTH) / 6);
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < count; ++i)
      uids_.insert(readRdmUid(packet, ArtTodDataHandler::MIN_LENGTH + 6 * i));
  }
  std::set<RdmUid> uids() {
    std::lock_guard lock(mutex_);
    return uids_;
  }

 private:
  std::mutex mutex_;
  std::set<RdmUid> uids_;
};

// Answers the RDM engine dispatched, handed from the receive thread to the loop.
class AnswerQueue {
 public:
  void push(const RdmFrame& frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
  }
  std::vector<RdmFrame> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<RdmFrame> frames_;
};

// What the loop did with one device.
struct PollEvent {
  enum Kind { Sent, Answered } kind;
  int64_t at;  // steady ns: the planned send time, or when the loop took the answer
  uint16_t pid;
  std::optional<uint32_t> index;
  PollResponseType type = PollResponseType::Ack;
  std::optional<uint32_t> delayMs;
};

std::string describe(const PollEvent& e) {
  static const char* kinds[] = {"ACK", "ACK_TIMER", "ACK_OVERFLOW", "NACK"};
  std::ostringstream out;
  out << (e.kind == PollEvent::Sent ? "sent " : "answer ")
      << rdmParameterName(rdm::RDMParameterID(e.pid));
  if (e.index) out << "[" << *e.index << "]";
  if (e.kind == PollEvent::Answered) out << " " << kinds[size_t(e.type)];
  if (e.delayMs) out << " delay " << *e.delayMs;
  out << " at " << e.at / kNanosPerMs;
  return out.str();
}

// One request as it left: its transaction number, the planned time reported to the poller
// and the time the scheduler handed it to the socket (steady ns).
struct SentRequest {
  uint8_t transaction = 0;
  int64_t planned = 0;
  int64_t actual = 0;
};

// Where an ArtRdm image carries the RDM destination UID and transaction number.
constexpr size_t kArtRdmDestination = ArtRdmMembers::RDM_DATA + 2;
constexpr size_t kArtRdmTransaction = ArtRdmMembers::RDM_DATA + 14;

// tshark's text of a UID in rdm.dst and rdm.src: twelve hex digits.
std::string wireUid(const RdmUid& uid) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x%08x", unsigned(uid.manufacturerId),
                unsigned(uid.deviceId));
  return text;
}

// tshark's rows for the ArtRdm packets on olad's link.
struct WireRdm {
  double time = 0;
  std::string source;
  int commandClass = 0;
  std::string destinationUid;
  std::string sourceUid;
  int pid = 0;
  int transaction = 0;
};

std::vector<WireRdm> parseCapture(const std::string& output) {
  std::vector<WireRdm> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
    if (cells.size() < 7 || cells[2].empty()) continue;
    try {
      rows.push_back({std::stod(cells[0]), cells[1], std::stoi(cells[2], nullptr, 0), cells[3],
                      cells[4], std::stoi(cells[5], nullptr, 0), std::stoi(cells[6], nullptr, 0)});
    } catch (const std::exception&) {
      // tshark's own remarks
    }
  }
  return rows;
}

// Every configured PID answered or retired, and every static entry finished.
bool settled(const OVRdmFieldPoller& poller, std::string* why = nullptr) {
  for (const auto& configured : poll_play::kConfiguredPids) {
    const auto state = poller.entryState({configured.pid, std::nullopt});
    if (!state || (state->status != PollEntryStatus::Answered &&
                   state->status != PollEntryStatus::Finished)) {
      if (why) *why = rdmParameterName(rdm::RDMParameterID(configured.pid)) + " not answered";
      return false;
    }
  }
  return true;
}

bool staticEntriesFinished(const OVRdmFieldPoller& poller, std::string* why = nullptr) {
  bool all = true;
  poller.forEachEntry(
      [&](const PollKey& key, const PollEntryConfig& config, const PollEntryState& state) {
        if (!config.dynamic && state.status != PollEntryStatus::Finished) {
          if (why) {
            *why = rdmParameterName(rdm::RDMParameterID(key.pid)) +
                   (key.index ? "[" + std::to_string(*key.index) + "]" : "") + " status " +
                   std::to_string(int(state.status));
          }
          all = false;
        }
      });
  return all;
}

TEST(OVRdmFieldPollerOlaPeerTest, DummyRespondersAreReadWithinAMinuteOneRequestAtATime) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("ours");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.96.0.1/24");
  peer.addAddress("veth-o", "10.96.0.2/24");
  mx::test::OlaPeerOptions options;
  options.ackTimerCount = 1;
  mx::test::OlaPeer ola(peer, options);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);

  auto tshark = peer.spawn(
      {"tshark", "-l",     "-i", "veth-o",      "-f", "udp port 6454",    "-Y", "rdm",
       "-T",     "fields", "-E", "separator=|", "-e", "frame.time_epoch", "-e", "ip.src",
       "-e",     "rdm.cc", "-e", "rdm.dst",     "-e", "rdm.src",          "-e", "rdm.pid",
       "-e",     "rdm.tn"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();
  std::this_thread::sleep_for(300ms);

  // Our side: the RDM engine, the Art-Net socket, scheduler and dispatcher.
  OVConfig config;
  rdm_test::ManualProcessClock processClock;
  RdmDeviceInfoManager devices;
  devices.setLocalUid(kControllerUid);
  RdmControllerManager engine(devices, processClock, config);
  AnswerQueue answers;
  engine.dispatcher().addResponseListener([&](const RdmResponseDetails& details) {
    if (details.result != nullptr && details.result->status == RDM_DISPATCH_OK)
      answers.push(*details.packet);
  });
  fakes::FakeLinkManager links;
  OVNetworkLinkInterface* link =
      &links.addLink("veth-m", kOurIp, IPv4::fromOctets(255, 255, 255, 0));
  BoostUdpFactory factory;
  OVSocketManager sockets(factory, SocketBindingMode::Direct);
  ArtNetScheduler scheduler(steadyMicros, sockets, ArtNetScheduler::configuredMinPacketDelayMs(),
                            nullptr, &links);
  OVControllerArtNetDeviceInfoManager artNet;
  artNet.setRdmEngine(&engine);
  TodCollector tod;
  ArtRdmHandler rdmHandler;
  ArtTodDataHandler todHandler(&tod);
  ArtNetDispatcher<2> dispatcher({&rdmHandler, &todHandler}, artNet, &scheduler);
  OVUdpSocket* socket = ours.run([&] { return sockets.openUdpSocket(artnet::ARTNET_PORT); });
  ASSERT_NE(socket, nullptr);
  socket->setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
    dispatcher.handleBuffer(bytes.data(), bytes.size(), info);
  });

  // The table of devices first.
  const uint8_t addresses[] = {kPortAddress};
  const auto todRequest = artnet::buildArtTodRequest(0, addresses);
  std::set<RdmUid> uids;
  for (int attempt = 0; attempt < 10 && uids.size() < 7; ++attempt) {
    ASSERT_TRUE(scheduler.schedule(scheduler.now(), todRequest, kPeerIp, link));
    scheduler.tick();
    std::this_thread::sleep_for(500ms);
    uids = tod.uids();
  }
  ASSERT_GE(uids.size(), 7u) << "six dummy responders and the ACK_TIMER responder; " << ola.log();

  // The poll manager's loop, on real time. Each send is kept with its planned time and the
  // time the scheduler really handed it to the socket, in the order it left per device.
  poll_play::PollManagerPlay manager(config);
  manager.setSensorPollingInterval({30, true});
  poll_play::ProtocolModes modes;
  modes.llrp = ProtocolMode::Disabled;
  std::map<RdmUid, std::vector<PollEvent>> events;
  std::map<RdmUid, std::vector<SentRequest>> sent;
  const int64_t start = monotonicNanos();
  for (const RdmUid& uid : uids) manager.ensurePoller(uid, true, false, std::nullopt, start);
  std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};

  auto schedule = [&](std::span<uint8_t> rdm) -> int64_t {
    const ArtRdmMembers members(0, kPortAddress, rdm.subspan(1));
    uint64_t due = 0;
    EXPECT_TRUE(scheduler.schedule(scheduler.now(), members.bytes(), kPeerIp, link,
                                   ArtNetScheduler::Spacing::PerDestination, &due));
    return int64_t(due) * 1000;
  };
  auto tickScheduler = [&] {
    const auto before = scheduler.queuedPackets();
    scheduler.tick();
    const int64_t after = monotonicNanos();
    const auto still = scheduler.queuedPackets();
    for (const auto& [due, packet] : before) {
      const auto bytes = packet.bytes();
      const bool left = std::none_of(still.begin(), still.end(), [&](const auto& queued) {
        return std::ranges::equal(queued.second.bytes(), bytes);
      });
      if (!left || bytes.size() <= kArtRdmTransaction) continue;
      auto& list = sent[readRdmUid(bytes, kArtRdmDestination)];
      for (SentRequest& request : list) {
        if (request.transaction == bytes[kArtRdmTransaction] && request.actual == 0)
          request.actual = after;
      }
    }
  };
  // One pass of the tick: answers, flags, requests, then the Art-Net engine sends.
  auto tick = [&] {
    const int64_t now = monotonicNanos();
    for (const RdmFrame& frame : answers.take()) {
      const auto record = devices.copyRemoteDevice(frame.sourceUid());
      const auto answer =
          manager.answer(frame, RdmTransport::ART_RDM, now, record ? &*record : nullptr);
      if (answer) {
        events[answer->source].push_back(
            {PollEvent::Answered, now, answer->pid, answer->index, answer->type, answer->delayMs});
      }
    }
    manager.tick(modes, now);
    for (const auto& [uid, request] : manager.collectRequests(now)) {
      const std::span<uint8_t> rdm =
          request.pid == rdm::QUEUED_MESSAGE
              ? engine.writeQueuedMessageRequest(uid, buffer, kStatusAdvisory)
              : engine.writeRequest(uid, buffer, rdm::GET_COMMAND, request.pid,
                                    poll_play::requestData(request));
      ASSERT_FALSE(rdm.empty());
      const uint8_t transaction = rdm[rdm::RDM_OFFSET_TRANSACTION_NUMBER];
      const int64_t planned = schedule(rdm);
      manager.find(uid)->onRequestSent(request.transport, request.pid, planned, request.index);
      events[uid].push_back({PollEvent::Sent, planned, request.pid, request.index,
                             PollResponseType::Ack, std::nullopt});
      sent[uid].push_back({transaction, planned, 0});
    }
    tickScheduler();
    // Wake for the next queued packet, or in a millisecond.
    int64_t wake = monotonicNanos() + kNanosPerMs;
    const auto queued = scheduler.queuedPackets();
    if (!queued.empty()) wake = std::min(wake, int64_t(queued.front().first) * 1000);
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::max<int64_t>(0, wake - monotonicNanos())));
  };
  auto allSettled = [&] {
    return std::all_of(manager.pollers().begin(), manager.pollers().end(), [](const auto& entry) {
      return settled(*entry.second) && staticEntriesFinished(*entry.second);
    });
  };
  const int64_t limit = start + 60'000 * kNanosPerMs;
  while (!allSettled() && monotonicNanos() < limit && !HasFatalFailure()) tick();
  const double seconds = double(monotonicNanos() - start) / 1e9;
  const bool done = allSettled();
  std::map<RdmUid, std::string> unsettled;
  for (const auto& [uid, poller] : manager.pollers()) {
    std::string why;
    if (!settled(*poller, &why) || !staticEntriesFinished(*poller, &why)) unsettled[uid] = why;
  }

  // The ACK_TIMER responder answers GETs at once but a SET IDENTIFY_DEVICE with ACK_TIMER; a
  // device operation sent while its poller is idle gets the poller to fetch the answer.
  RdmUid ackTimerResponder;
  for (const RdmUid& uid : uids) {
    if (rdmLabelText(devices.copyRemoteDevice(uid)->modelDescription).find("Ack Timer") !=
        std::string::npos)
      ackTimerResponder = uid;
  }
  ASSERT_FALSE(ackTimerResponder.isZero()) << "no ACK_TIMER responder among the devices";
  OVRdmFieldPoller& ackPoller = *manager.find(ackTimerResponder);
  while (ackPoller.inFlightRequest() && monotonicNanos() < limit) tick();
  const uint8_t identifyOn[1] = {1};
  schedule(engine.writeRequest(ackTimerResponder, buffer, rdm::SET_COMMAND, rdm::IDENTIFY_DEVICE,
                               identifyOn));
  auto fetched = [&] {
    const auto& list = events[ackTimerResponder];
    return std::any_of(list.begin(), list.end(),
                       [](const PollEvent& e) {
                         return e.kind == PollEvent::Answered &&
                                e.type == PollResponseType::AckTimer;
                       }) &&
           !ackPoller.pendingQueuedMessage() && !ackPoller.inFlightRequest();
  };
  const int64_t fetchLimit = monotonicNanos() + 10'000 * kNanosPerMs;
  while (!fetched() && monotonicNanos() < fetchLimit && !HasFatalFailure()) tick();
  // What the poller was told had left, leaves.
  while (!scheduler.queuedPackets().empty()) {
    tickScheduler();
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(500ms);
  ours.run([&] { sockets.closeAll(); });
  const std::string capture = tshark->stop().output;

  auto history = [&](const RdmUid& uid) {
    std::string text;
    for (const PollEvent& e : events[uid]) text += describe(e) + "\n";
    return text;
  };
  if (std::getenv("MX_POLLER_PEER_DEBUG")) {
    for (const auto& [uid, list] : events)
      std::cerr << StringFunctions::rdmUidToString(uid) << "\n" << history(uid) << "\n";
  }

  // Every configured PID answered or retired, every static entry finished, within a minute.
  EXPECT_TRUE(done) << "after " << seconds << " s";
  for (const auto& [uid, why] : unsettled)
    ADD_FAILURE() << StringFunctions::rdmUidToString(uid) << ": " << why << "\n" << history(uid);
  for (const auto& [uid, poller] : manager.pollers())
    EXPECT_TRUE(poller->deviceInfoReceived()) << StringFunctions::rdmUidToString(uid);

  // The delayed answer fetched with QUEUED_MESSAGE no earlier than the delay announced, and
  // the promised answer came.
  size_t ackTimers = 0;
  const auto& list = events[ackTimerResponder];
  for (size_t i = 0; i < list.size(); ++i) {
    const PollEvent& e = list[i];
    if (e.kind != PollEvent::Answered || e.type != PollResponseType::AckTimer) continue;
    ++ackTimers;
    EXPECT_EQ(e.pid, rdm::IDENTIFY_DEVICE);
    ASSERT_TRUE(e.delayMs) << history(ackTimerResponder);
    auto fetch = std::find_if(list.begin() + long(i) + 1, list.end(),
                              [](const PollEvent& n) { return n.kind == PollEvent::Sent; });
    ASSERT_NE(fetch, list.end()) << history(ackTimerResponder);
    EXPECT_EQ(fetch->pid, rdm::QUEUED_MESSAGE) << history(ackTimerResponder);
    EXPECT_GE(fetch->at, e.at + int64_t(*e.delayMs) * kNanosPerMs) << history(ackTimerResponder);
    EXPECT_TRUE(std::any_of(fetch, list.end(), [&](const PollEvent& n) {
      return n.kind == PollEvent::Answered && n.pid == e.pid && n.type == PollResponseType::Ack;
    })) << history(ackTimerResponder);
  }
  EXPECT_EQ(ackTimers, 1u) << history(ackTimerResponder);

  // The poller's side of the gap: planned sends of one device at least 50 ms apart.
  for (const auto& [uid, requests] : sent) {
    for (size_t i = 1; i < requests.size(); ++i)
      EXPECT_GE(requests[i].planned - requests[i - 1].planned, 50 * kNanosPerMs)
          << StringFunctions::rdmUidToString(uid);
  }

  // On the wire, per device: at most one request in flight (the next leaves after the answer
  // or the time-out) and at least 50 ms between two requests, less the time the scheduler
  // was late in sending the earlier one (its tick's own wake-up).
  const std::vector<WireRdm> wire = parseCapture(capture);
  std::map<std::string, std::vector<const WireRdm*>> perDevice;
  for (const WireRdm& row : wire) {
    if (row.commandClass == rdm::GET_COMMAND) perDevice[row.destinationUid].push_back(&row);
    if (row.commandClass == rdm::GET_COMMAND_RESPONSE ||
        row.commandClass == rdm::SET_COMMAND_RESPONSE)
      perDevice[row.sourceUid].push_back(&row);
  }
  ASSERT_EQ(perDevice.size(), uids.size()) << capture;
  double smallestGap = 1e9;
  double largestLateness = 0;
  size_t requests = 0;
  for (const RdmUid& uid : uids) {
    const std::string device = wireUid(uid);
    SCOPED_TRACE(device);
    const std::vector<SentRequest>& ours = sent[uid];
    const WireRdm* open = nullptr;
    const WireRdm* last = nullptr;
    size_t at = 0;
    for (const WireRdm* row : perDevice[device]) {
      if (row->commandClass != rdm::GET_COMMAND) {
        if (open && open->transaction == row->transaction) open = nullptr;
        continue;
      }
      ASSERT_LT(at, ours.size()) << "more requests on the wire than sent";
      EXPECT_EQ(row->transaction, ours[at].transaction) << "the wire in our order";
      if (open) {
        EXPECT_GE(row->time - open->time, 2.0) << "request " << row->transaction << " left while "
                                               << open->transaction << " was in flight";
      }
      if (last) {
        const double lateness = double(ours[at - 1].actual - ours[at - 1].planned) / 1e9;
        largestLateness = std::max(largestLateness, lateness);
        smallestGap = std::min(smallestGap, row->time - last->time);
        EXPECT_GE(row->time - last->time + std::max(lateness, 0.0), 0.050)
            << "requests " << last->transaction << " and " << row->transaction;
      }
      open = last = row;
      ++at;
      ++requests;
    }
    EXPECT_EQ(at, ours.size()) << "every request we sent is on the wire";
  }
  EXPECT_GT(requests, uids.size() * poll_play::kConfiguredPids.size());
  std::cout << "polled " << requests << " requests in " << seconds
            << " s; smallest gap on the wire " << smallestGap * 1000 << " ms, scheduler at most "
            << largestLateness * 1000 << " ms late\n";
}

}  // namespace
