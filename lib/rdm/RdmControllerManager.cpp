#include "RdmControllerManager.h"

namespace {
std::atomic<RdmEngine*> processWide{nullptr};
}  // namespace

RdmControllerManager::RdmControllerManager(RdmDeviceInfoManager& devices,
                                           OVSystemTimeInterface& clock, const OVConfig& config)
    : RdmEngine(devices, clock), table_(&devices) {
  devices.withLock([&] {
    buildSupportedParameterList(rdmHandlerTable(), *devices.getLocalDevice());
    devices.setAllSupportedPids(devices.getLocalDevice()->supportedParameters);
  });
  processWide.store(this);
  queriesEnabled_.store(config.getRdmQueriesEnabled());
  devices.setTimeoutMs(config.getRdmTimeoutMs());
  dispatcher().addResponseListener([this](const RdmResponseDetails& details) {
    IRdmStatisticsReporter* statistics = statistics_.load();
    if (statistics == nullptr || details.packet == nullptr) return;
    statistics->recordRdmAnswerDispatched(details.packet->commandClass());
  });
}

RdmControllerManager::~RdmControllerManager() {
  RdmEngine* self = this;
  processWide.compare_exchange_strong(self, nullptr);
  dispatcher().clearResponseListeners();
}

RdmEngine* RdmControllerManager::processWideManager() { return processWide.load(); }

void RdmControllerManager::removeTimeoutedDevices(int64_t now) {
  if (getMode() == ProtocolMode::Passive) return;
  table_->checkDevicesForTimeouts(now);
}

void RdmControllerManager::clearDevices() { table_->clearRemoteDevices(); }

bool RdmControllerManager::writersAllowed() const {
  return queriesEnabled() && getMode() != ProtocolMode::Disabled;
}

std::span<uint8_t> RdmControllerManager::writeRequest(
    const RdmUid& destination, std::span<uint8_t> buffer, uint8_t commandClass, uint16_t pid,
    std::span<const uint8_t> data, std::optional<RdmUid> source, uint16_t subDevice) {
  if (!writersAllowed() || data.size() > rdm::RDM_MAX_PARAMETER_DATA_LENGTH ||
      buffer.size() < data.size() + rdm::RDM_MIN_FRAME_LENGTH) {
    return {};
  }
  RdmRequestFields fields;
  fields.destination = destination;
  fields.source = source ? *source : table_->localUid();
  fields.transactionNumber = transactionNumber_.fetch_add(1);
  fields.subDevice = subDevice;
  fields.commandClass = commandClass;
  fields.parameterId = pid;
  fields.data = data;
  std::span<uint8_t> written = writeRdmRequest(buffer, fields);
  IRdmStatisticsReporter* statistics = statistics_.load();
  if (statistics != nullptr && !written.empty()) statistics->recordRdmRequestWritten(commandClass);
  return written;
}

std::span<uint8_t> RdmControllerManager::writeQueuedMessageRequest(const RdmUid& destination,
                                                                   std::span<uint8_t> buffer,
                                                                   uint8_t statusType,
                                                                   std::optional<RdmUid> source,
                                                                   uint16_t subDevice) {
  if (buffer.size() <= rdm::RDM_MIN_FRAME_LENGTH) return {};
  const uint8_t data[1] = {statusType};
  return writeRequest(destination, buffer, rdm::GET_COMMAND, rdm::QUEUED_MESSAGE, data, source,
                      subDevice);
}
