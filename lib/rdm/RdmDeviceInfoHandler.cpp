#include "RdmDeviceInfoHandler.h"

#include <algorithm>
#include <array>

#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmDeviceInfoHandler::RdmDeviceInfoHandler() : RdmHandler(DEVICE_INFO, 0, kDataLength) {}

void RdmDeviceInfoHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                     RdmDispatchResult& result) {
  if (request.parameterDataLength() != 0) return nack(request, result, NR_DATA_OUT_OF_RANGE);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  const RdmDevice& local = *table.getLocalDevice();
  const auto out = std::span<uint8_t>(reply->bytes).subspan(RDM_OFFSET_PARAMETER_DATA);
  out[0] = local.rdmProtocolVersion[0];
  out[1] = local.rdmProtocolVersion[1];
  writeRdmUint16(out, 2, local.deviceModelId);
  writeRdmUint16(out, 4, local.productCategory);
  writeRdmUint32(out, 6, local.softwareVersionId);
  writeRdmUint16(out, 10, local.dmxFootprint);
  out[12] = local.currentPersonality;
  out[13] = local.personalityCount;
  // E1.20: a device that occupies no DMX slots reports start address 0xFFFF.
  constexpr uint16_t kNoStartAddress = 0xFFFF;
  writeRdmUint16(out, 14, local.dmxFootprint == 0 ? kNoStartAddress : local.dmxStartAddress);
  writeRdmUint16(out, 16, local.subDeviceCount);
  out[18] = local.sensorCount;
  finishAck(*reply, result, kDataLength);
}

void RdmDeviceInfoHandler::handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  // A short answer's missing bytes count as zero: the checksum is no device information.
  std::array<uint8_t, kDataLength> in{};
  const auto data = answer.parameterData();
  std::copy_n(data.begin(), std::min(data.size(), in.size()), in.begin());
  device->rdmProtocolVersion = {in[0], in[1]};
  device->deviceModelId = readRdmUint16(in, 2);
  device->productCategory = readRdmUint16(in, 4);
  device->softwareVersionId = readRdmUint32(in, 6);
  device->dmxFootprint = readRdmUint16(in, 10);
  device->currentPersonality = in[12];
  device->personalityCount = in[13];
  device->dmxStartAddress = readRdmUint16(in, 14);
  device->subDeviceCount = readRdmUint16(in, 16);
  device->sensorCount = in[18];
}
