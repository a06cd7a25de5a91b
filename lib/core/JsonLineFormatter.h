#pragma once

#include <string>

#include "OVLogger.h"

namespace OVLogging {

// The log file's text of a record: the JSON line of a structured record unchanged, a plain
// record as one JSON object {"ts","level","fn","message"} whatever its text looks like; each
// ends with a line feed.
class JsonLineFormatter {
 public:
  static std::string format(const Record& record);
};

}  // namespace OVLogging
