#pragma once

#include "RdmInterfaceHandler.h"

// LIST_INTERFACES: {id, hardware type} of every interface; an answer replaces the table.
class RdmListInterfacesHandler final : public RdmInterfaceHandler {
 public:
  RdmListInterfacesHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> buildGetRequest(const RdmUid& destination, RdmDeviceInfoManager& table,
                                            std::span<uint8_t> buffer, uint8_t transactionNumber);
};
