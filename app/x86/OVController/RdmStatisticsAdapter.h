#pragma once

// Hands the RDM engine's requests and answers to the controller's statistics reporter as
// ("RDM", "Discovery") for the discovery command classes and ("RDM", "GetSet") otherwise.

#include "IRdmStatisticsReporter.h"
#include "IStatisticsReporter.h"
#include "RdmFrame.h"

class RdmStatisticsAdapter final : public IRdmStatisticsReporter {
 public:
  explicit RdmStatisticsAdapter(IStatisticsReporter& reporter) : reporter_(reporter) {}

  void recordRdmRequestWritten(uint8_t commandClass) override {
    reporter_.recordPacketSent("RDM", kindOf(commandClass));
  }
  void recordRdmAnswerDispatched(uint8_t commandClass) override {
    reporter_.recordPacketReceived("RDM", kindOf(commandClass));
  }

 private:
  static const char* kindOf(uint8_t commandClass) {
    return commandClass == rdm::DISCOVERY_COMMAND || commandClass == rdm::DISCOVERY_COMMAND_RESPONSE
               ? "Discovery"
               : "GetSet";
  }

  IStatisticsReporter& reporter_;
};
