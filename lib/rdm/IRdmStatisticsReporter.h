#pragma once

// The RDM engine's seam to the controller's protocol counters: its library sits below the
// controller and knows only this. Called from the tick and from receive threads.

#include <cstdint>

class IRdmStatisticsReporter {
 public:
  virtual ~IRdmStatisticsReporter() = default;
  // A request the engine wrote, by its command class.
  virtual void recordRdmRequestWritten(uint8_t commandClass) = 0;
  // An answer the engine dispatched, by its command class.
  virtual void recordRdmAnswerDispatched(uint8_t commandClass) = 0;
};
