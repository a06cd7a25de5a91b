#pragma once

#include <string>

#include "OVLogger.h"

namespace OVLogging {

// The console's text of a record, one line:
//   09:26:53.048  INFO   [event] [request] [Class::method@12] message data={ k=v }  5ms
// Structured records are read back out of their JSON line. Control bytes other than line
// breaks and tabs are shown as \xNN, so no text from the network drives the terminal.
class CompactConsoleFormatter {
 public:
  static constexpr size_t kMaxPayloadCharacters = 240;

  static std::string format(const Record& record);
};

}  // namespace OVLogging
