// The controller's RDM polling: the GET requests the field pollers ask for, their sends over
// Art-RDM and LLRP on the tick, and the answers of every transport fed back to the pollers.

#include <array>
#include <map>

#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetScheduler.h"
#include "OVController.h"
#include "RdmHandlerTable.h"

namespace {

constexpr size_t kRdmBufferSize = 257;
constexpr uint64_t kArtRdmPollSpacingMicros = 250'000;
// Polls leave half of the Art-Net queue to the table-of-devices upkeep, device commands and
// answers: with a few hundred devices they would fill it every tick and push those out.
constexpr size_t kPollQueueShare = ArtNetScheduler::MAX_QUEUED_PACKETS / 2;
constexpr uint8_t kStatusError = 0x04;

// The parameter data width of the GET of each PID the pollers poll; -1 for any other PID.
int requestDataWidth(uint16_t pid) {
  switch (pid) {
    case rdm::QUEUED_MESSAGE:
    case rdm::DMX_PERSONALITY_DESCRIPTION:
    case rdm::SENSOR_DEFINITION:
    case rdm::SENSOR_VALUE:
      return 1;
    case rdm::SLOT_DESCRIPTION:
      return 2;
    case rdm::INTERFACE_LABEL:
    case rdm::INTERFACE_HARDWARE_ADDRESS_TYPE1:
    case rdm::IPV4_DHCP_MODE:
    case rdm::IPV4_CURRENT_ADDRESS:
      return 4;
    case rdm::DEVICE_INFO:
    case rdm::PRODUCT_DETAIL_ID_LIST:
    case rdm::DEVICE_MODEL_DESCRIPTION:
    case rdm::MANUFACTURER_LABEL:
    case rdm::DEVICE_LABEL:
    case rdm::FACTORY_DEFAULTS:
    case rdm::LANGUAGE_CAPABILITIES:
    case rdm::SOFTWARE_VERSION_LABEL:
    case rdm::BOOT_SOFTWARE_VERSION_ID:
    case rdm::BOOT_SOFTWARE_VERSION_LABEL:
    case rdm::DMX_START_ADDRESS:
    case rdm::SLOT_INFO:
    case rdm::DEFAULT_SLOT_VALUE:
    case rdm::DEVICE_HOURS:
    case rdm::LAMP_HOURS:
    case rdm::LAMP_STRIKES:
    case rdm::LAMP_STATE:
    case rdm::LAMP_ON_MODE:
    case rdm::DEVICE_POWER_CYCLES:
    case rdm::LIST_INTERFACES:
    case rdm::DNS_HOSTNAME:
    case rdm::IDENTIFY_DEVICE:
      return 0;
    default:
      return -1;
  }
}

// The argument the GET carries when the poller gave none.
uint32_t defaultArgument(uint16_t pid) {
  switch (pid) {
    case rdm::DMX_PERSONALITY_DESCRIPTION:
    case rdm::INTERFACE_LABEL:
    case rdm::INTERFACE_HARDWARE_ADDRESS_TYPE1:
    case rdm::IPV4_DHCP_MODE:
    case rdm::IPV4_CURRENT_ADDRESS:
      return 1;
    default:
      return 0;
  }
}

// The E1.20 unit prefix as a factor; codes without one leave the value as it is.
double prefixFactor(uint8_t prefix) {
  static constexpr std::array<double, 10> kSmall = {1e-1,  1e-2,  1e-3,  1e-6,  1e-9,
                                                    1e-12, 1e-15, 1e-18, 1e-21, 1e-24};
  static constexpr std::array<double, 10> kLarge = {1e1,  1e2,  1e3,  1e6,  1e9,
                                                    1e12, 1e15, 1e18, 1e21, 1e24};
  if (prefix >= 0x01 && prefix <= 0x0A) return kSmall[prefix - 0x01];
  if (prefix >= 0x11 && prefix <= 0x1A) return kLarge[prefix - 0x11];
  return 1.0;
}

uint8_t responseKind(uint8_t responseType) {
  switch (responseType) {
    case rdm::RESPONSE_TYPE_ACK_TIMER:
      return uint8_t(PollResponseType::AckTimer);
    case rdm::RESPONSE_TYPE_ACK_OVERFLOW:
      return uint8_t(PollResponseType::AckOverflow);
    case rdm::RESPONSE_TYPE_NACK_REASON:
      return uint8_t(PollResponseType::Nack);
    default:
      return uint8_t(PollResponseType::Ack);
  }
}

}  // namespace

std::span<uint8_t> OVController::buildRdmGetRequest(const OVPollManager::DuePoll& poll,
                                                    std::span<uint8_t> buffer) {
  const int width = requestDataWidth(poll.pid);
  if (width < 0) return {};
  if (poll.pid == rdm::QUEUED_MESSAGE)
    return rdm_.writeQueuedMessageRequest(poll.uid, buffer, kStatusError);
  if (findRdmHandler(rdm_.dispatcher().table(), poll.pid) == nullptr) return {};
  const uint32_t value = poll.argument.value_or(defaultArgument(poll.pid));
  const std::array<uint8_t, 4> data = {uint8_t(value >> 24), uint8_t(value >> 16),
                                       uint8_t(value >> 8), uint8_t(value)};
  return rdm_.writeRequest(poll.uid, buffer, rdm::GET_COMMAND, poll.pid,
                           std::span<const uint8_t>(data).last(size_t(width)));
}

void OVController::sendDueArtRdmPolls(const std::vector<OVPollManager::DuePoll>& due) {
  if (artNet_.getMode() != ProtocolMode::Active || rdm_.getMode() != ProtocolMode::Active) return;
  ArtNetRemoteDeviceManager& nodes = artNet_.nodeTable();
  ArtNetScheduler& scheduler = artNet_.scheduler();
  // Requests to one node in this tick: each leaves 250 ms after the one before.
  std::map<uint32_t, uint64_t> perNode;
  for (const OVPollManager::DuePoll& poll : due) {
    if (poll.transport != uint8_t(RdmTransport::ART_RDM)) continue;
    // Not told as sent: the poller asks again at a later tick.
    if (scheduler.queuedCount() >= kPollQueueShare) break;
    ArtNetTodEntry route;
    if (!nodes.findTodEntry(poll.uid, route)) continue;
    uint64_t& sent = perNode[route.gateway.value()];
    std::array<uint8_t, kRdmBufferSize> buffer{};
    const std::span<uint8_t> frame = buildRdmGetRequest(poll, buffer);
    if (frame.empty()) continue;

    OVNetworkLinkInterface* link = nullptr;
    {
      const auto lock = nodes.lock();
      if (const ArtNetRemoteDeviceInfo* node = nodes.findDeviceByIp(route.gateway))
        link = node->connection().link;
    }
    const uint64_t delay = sent * kArtRdmPollSpacingMicros;
    const std::span<const uint8_t> rdm = frame.subspan(1);
    const uint64_t dueAt =
        link != nullptr
            ? scheduler.scheduleArtRdmAtVia(delay, route.gateway, route.net, route.address, rdm,
                                            link)
            : scheduler.scheduleArtRdmAt(delay, route.gateway, route.net, route.address, rdm);
    const int64_t monotonicNow = monotonic_();
    const int64_t departure =
        dueAt == 0 ? monotonicNow
                   : (int64_t(dueAt) - int64_t(scheduler.now())) * 1000 + monotonicNow;
    // A full queue: told as gone now, so that the poller times it out.
    pollManager_.onRequestSent(poll.uid, poll.transport, poll.pid, departure, poll.argument);
    ++sent;
  }
}

void OVController::sendDueLlrpPolls(const std::vector<OVPollManager::DuePoll>& due) {
  if (llrp_.getMode() != ProtocolMode::Active || rdm_.getMode() != ProtocolMode::Active) return;
  for (const OVPollManager::DuePoll& poll : due) {
    if (poll.transport != uint8_t(RdmTransport::LLRP)) continue;
    const std::optional<OV::LLRP::LlrpRemoteDevice> target =
        llrp_.targetTable().copyRemoteDevice(poll.uid);
    if (!target) continue;
    std::array<uint8_t, kRdmBufferSize> buffer{};
    const std::span<uint8_t> frame = buildRdmGetRequest(poll, buffer);
    if (frame.empty()) continue;
    const int64_t departure =
        sendLlrpRdm(target->ipv4, target->cid, nextLlrpTransaction(), frame, std::string());
    if (departure == 0) continue;
    pollManager_.onRequestSent(poll.uid, poll.transport, poll.pid, departure, poll.argument);
  }
}

void OVController::onRdmResponse(const RdmResponseDetails& details) {
  if (details.packet == nullptr) return;
  const RdmFrame& frame = *details.packet;
  // Nothing past the message length and its checksum is read, whoever delivered the frame.
  if (frame.messageLength() < rdm::RDM_HEADER_LENGTH) return;
  const size_t dataLength =
      std::min<size_t>(frame.parameterDataLength(), frame.messageLength() - rdm::RDM_HEADER_LENGTH);
  const std::span<const uint8_t> data =
      frame.parameterData().first(std::min(dataLength, frame.parameterData().size()));

  const RdmUid uid = frame.sourceUid();
  const uint16_t pid = frame.parameterId();
  const int64_t now = monotonic_();
  std::optional<uint32_t> ackTimer;
  if (frame.responseType() == rdm::RESPONSE_TYPE_ACK_TIMER && data.size() >= 2)
    ackTimer = (uint32_t(data[0]) * 256 + data[1]) * 100 + 200;
  std::optional<uint32_t> sensor;
  if ((pid == rdm::SENSOR_DEFINITION || pid == rdm::SENSOR_VALUE) && !data.empty())
    sensor = data[0];
  const uint8_t kind = responseKind(frame.responseType());
  pollManager_.onResponseReceived(uid, uint8_t(details.transport), pid, kind, now, ackTimer, sensor,
                                  frame[rdm::RDM_OFFSET_MESSAGE_COUNT]);
  if (kind != uint8_t(PollResponseType::Ack)) return;
  if (pid != rdm::DEVICE_INFO && pid != rdm::LIST_INTERFACES && pid != rdm::SLOT_INFO &&
      !(pid == rdm::SENSOR_VALUE && sensor))
    return;

  // Read under the table's lock, reported after its release: the poll manager's lock is a
  // leaf and the table's is taken by the dispatch of other threads.
  bool found = false;
  uint8_t personalities = 0;
  uint8_t sensors = 0;
  uint16_t subDevices = 0;
  std::vector<uint32_t> interfaces;
  std::vector<uint16_t> slots;
  std::optional<OVPollManager::SensorSample> sample;
  rdmDevices_.withLock([&] {
    const RdmDevice* record = rdmDevices_.getRemoteDevice(uid);
    if (record == nullptr) return;
    found = true;
    if (pid == rdm::DEVICE_INFO) {
      personalities = record->personalityCount;
      sensors = record->sensorCount;
      subDevices = record->subDeviceCount;
    } else if (pid == rdm::LIST_INTERFACES) {
      for (const auto& [id, entry] : record->interfaces) interfaces.push_back(id);
    } else if (pid == rdm::SLOT_INFO) {
      for (size_t i = 0; i < record->usedSlots(); ++i) slots.push_back(record->slots[i].slotOffset);
    } else if (const SensorDefinition* definition = record->sensors.findValue(uint8_t(*sensor))) {
      OVPollManager::SensorSample reading;
      reading.time = timeInterface().nowMicros() * 10;
      reading.value = double(definition->presentValue) * prefixFactor(definition->prefix);
      reading.present = definition->presentValue;
      reading.lowest = definition->lowestValue;
      reading.highest = definition->highestValue;
      reading.recorded = definition->recordedValue;
      sample = reading;
    }
  });
  if (!found) return;
  if (pid == rdm::DEVICE_INFO) {
    pollManager_.onDeviceInfoReceived(uid, personalities, sensors, int16_t(subDevices));
  } else if (pid == rdm::LIST_INTERFACES) {
    pollManager_.onListInterfacesReceived(uid, interfaces);
  } else if (pid == rdm::SLOT_INFO) {
    pollManager_.onSlotInfoReceived(uid, slots);
  } else if (sample) {
    pollManager_.recordSensorSample(uid, uint8_t(*sensor), *sample);
  }
}
