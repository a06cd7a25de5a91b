#pragma once

#include <array>

#include "RdmStructHandler.h"

using RdmDnsHostName = std::array<char, 63>;

// DNS_HOSTNAME: a 63-character field; GET answers always carry all 63 bytes.
class RdmDnsHostnameHandler final : public RdmStructHandler<RdmDnsHostName> {
 public:
  RdmDnsHostnameHandler();

  size_t valueLength(const RdmDnsHostName& value) const override { return value.size(); }
  // Stored zero-filled; the field-change callback is not told.
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

 protected:
  RdmDnsHostName readValue(std::span<const uint8_t> data) const override;
  void writeValue(const RdmDnsHostName& value, std::span<uint8_t> out) const override;
  bool acceptsSetLength(size_t pdl) const override { return pdl <= RdmDnsHostName().size(); }
};
