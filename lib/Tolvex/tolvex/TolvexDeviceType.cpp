/*
 * Recognises one node model by an exact, case-sensitive text comparison.
 */
#include "TolvexDeviceType.h"

namespace tolvex {

bool isPellowDeviceType(std::string_view deviceType) { return deviceType == "TOLVEX Pellow"; }

}  // namespace tolvex
