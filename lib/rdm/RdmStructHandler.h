#pragma once

// Handlers whose parameter data is one field of the RDM device record: GET answers the
// local field, SET writes it, a GET answer from a device stores it in the device's record.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "RdmDeviceInfoManager.h"
#include "RdmHandler.h"

namespace rdm {

// Access masks of the field handlers.
inline constexpr uint8_t RDM_ACCESS_GET = 1;
inline constexpr uint8_t RDM_ACCESS_SET = 2;
inline constexpr uint8_t RDM_ACCESS_GET_SET = 3;

}  // namespace rdm

template <class T>
class RdmStructHandler : public RdmHandler {
 public:
  using Field = T RdmDevice::*;

  RdmStructHandler(uint16_t pid, uint8_t access, uint16_t minPdl, uint16_t maxPdl, Field field)
      : RdmHandler(pid, minPdl, maxPdl), access_(access), field_(field) {}

  uint8_t access() const { return access_; }

  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override {
    if (access_ == rdm::RDM_ACCESS_SET)
      return nack(request, result, rdm::NR_UNSUPPORTED_COMMAND_CLASS);
    if (request.parameterDataLength() != 0) return nack(request, result, rdm::NR_DATA_OUT_OF_RANGE);
    if (result.response == nullptr) return;
    RdmFrame& reply = *result.response;
    makeRdmAckResponse(reply, request);
    const T value = getLocalValue(table);
    const size_t length = std::min(valueLength(value), rdm::RDM_MAX_PARAMETER_DATA_LENGTH);
    writeValue(value,
               std::span<uint8_t>(reply.bytes).subspan(rdm::RDM_OFFSET_PARAMETER_DATA, length));
    reply.bytes[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH] = uint8_t(length);
    reply.bytes[rdm::RDM_OFFSET_MESSAGE_LENGTH] = uint8_t(rdm::RDM_HEADER_LENGTH + length);
    result.ready = true;
  }

  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override {
    if (access_ == rdm::RDM_ACCESS_GET)
      return nack(request, result, rdm::NR_UNSUPPORTED_COMMAND_CLASS);
    if (!acceptsSetLength(request.parameterDataLength())) {
      return nack(request, result, rdm::NR_DATA_OUT_OF_RANGE);
    }
    if (result.response == nullptr) return;
    makeRdmAckResponse(*result.response, request);
    result.ready = true;
    setLocalValue(table, readValue(request.parameterData()));
  }

  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override {
    RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
    if (device == nullptr) return;
    const std::span<const uint8_t> data = answer.parameterData();
    if (setRemoteValue(*device, readValue(data), data.size())) {
      // The callback sees no more bytes than the field holds, however long the answer.
      table.queueFieldChange(*device, rdm::RDMParameterID(pid()), &(device->*field_),
                             std::min(data.size(), sizeof(T)));
    }
  }

  // Stores a received value; true when the field changed.
  virtual bool setRemoteValue(RdmDevice& device, const T& value, size_t /*length*/) {
    T& field = device.*field_;
    if (field == value) return false;
    assign(field, value);
    return true;
  }
  virtual T getLocalValue(RdmDeviceInfoManager& table) {
    return read(table.getLocalDevice()->*field_);
  }
  virtual void setLocalValue(RdmDeviceInfoManager& table, const T& value) {
    assign(table.getLocalDevice()->*field_, value);
  }
  // Data bytes of a value in a GET answer.
  virtual size_t valueLength(const T& value) const = 0;

 protected:
  // The value of the data bytes received; bytes the data lacks count as zero and nothing
  // past the data is read.
  virtual T readValue(std::span<const uint8_t> data) const = 0;
  virtual void writeValue(const T& value, std::span<uint8_t> out) const = 0;
  virtual bool acceptsSetLength(size_t pdl) const = 0;
  // Field access; labels take the label lock so that unified-graph walkers can read them.
  virtual void assign(T& field, const T& value) { field = value; }
  virtual T read(const T& field) { return field; }

  Field field() const { return field_; }

 private:
  uint8_t access_;
  Field field_;
};

namespace rdm {

// A number field (8, 16, 32 bits or a boolean), big-endian on the wire.
template <class T, uint16_t PID, uint8_t CC>
class RdmFunctionFieldHandler : public RdmStructHandler<T> {
 public:
  RdmFunctionFieldHandler(uint16_t minPdl, uint16_t maxPdl,
                          typename RdmStructHandler<T>::Field field)
      : RdmStructHandler<T>(PID, CC, minPdl, maxPdl, field) {}

  size_t valueLength(const T&) const override { return sizeof(T); }

 protected:
  T readValue(std::span<const uint8_t> data) const override {
    // A short answer is read as the number its bytes give.
    uint32_t value = 0;
    for (size_t i = 0; i < std::min(data.size(), sizeof(T)); ++i) value = (value << 8) | data[i];
    if constexpr (std::is_same_v<T, bool>) {
      return value != 0;
    } else {
      return T(value);
    }
  }
  void writeValue(const T& value, std::span<uint8_t> out) const override {
    const uint32_t number = uint32_t(value);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(number >> (8 * (out.size() - 1 - i)));
  }
  bool acceptsSetLength(size_t pdl) const override { return pdl == sizeof(T); }
};

// A text of up to 32 characters without terminator.
template <uint16_t PID, uint8_t CC>
class RdmLabelHandler : public RdmStructHandler<RdmLabel> {
 public:
  RdmLabelHandler(uint16_t minPdl, uint16_t maxPdl, Field field)
      : RdmStructHandler<RdmLabel>(PID, CC, minPdl, maxPdl, field) {}

  size_t valueLength(const RdmLabel& value) const override {
    return size_t(std::find(value.begin(), value.end(), '\0') - value.begin());
  }

  bool setRemoteValue(RdmDevice& device, const RdmLabel& value, size_t length) override {
    std::lock_guard lock(RdmDevice::labelMutex());
    return RdmStructHandler<RdmLabel>::setRemoteValue(device, value, length);
  }
  void setLocalValue(RdmDeviceInfoManager& table, const RdmLabel& value) override {
    std::lock_guard lock(RdmDevice::labelMutex());
    RdmStructHandler<RdmLabel>::setLocalValue(table, value);
  }

 protected:
  RdmLabel readValue(std::span<const uint8_t> data) const override {
    RdmLabel label{};
    std::memcpy(label.data(), data.data(), std::min(data.size(), label.size()));
    return label;
  }
  void writeValue(const RdmLabel& value, std::span<uint8_t> out) const override {
    std::memcpy(out.data(), value.data(), std::min(out.size(), value.size()));
  }
  bool acceptsSetLength(size_t pdl) const override { return pdl <= RdmLabel().size(); }
  RdmLabel read(const RdmLabel& field) override {
    std::lock_guard lock(RdmDevice::labelMutex());
    return field;
  }
};

}  // namespace rdm
