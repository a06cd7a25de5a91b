#pragma once

// Hands the Tolvex manager's page-read counts to the controller's statistics reporter; the
// manager's library sits below the controller and knows only its own small seam.

#include "IStatisticsReporter.h"
#include "ITolvexStatisticsReporter.h"

class TolvexStatisticsAdapter final : public tolvex::ITolvexStatisticsReporter {
 public:
  explicit TolvexStatisticsAdapter(IStatisticsReporter& reporter) : reporter_(reporter) {}

  void recordTolvexRequest(std::string_view kind, bool success) override {
    reporter_.recordTolvexRequest(kind, success);
  }

 private:
  IStatisticsReporter& reporter_;
};
