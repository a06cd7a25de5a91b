#pragma once

// The universes heard on the network, as plain pairs: the rig runtime and the DMX input
// both call their record "ObservedUniverse", so no file can see the two at once.

#include <string>
#include <utility>
#include <vector>

namespace mx::runtime {

// Protocol ("artnet", "sacn", "signet") and universe of every entry of the process registry
// seen within `windowSeconds`.
std::vector<std::pair<std::string, int>> observedUniverseList(int windowSeconds);
void clearObservedUniverses();

}  // namespace mx::runtime
