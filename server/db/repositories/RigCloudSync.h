#pragma once

// The pending-reset marker of a rig for one user's cloud synchronisation.

#include <optional>
#include <string>

class Keldra;

struct PendingRigReset {
  std::string eventId;
  std::string rigName;
  std::string at;  // UTC "%Y-%m-%dT%H:%M:%SZ"
};

// Nothing when the rig and user have no row or no pending event.
std::optional<PendingRigReset> loadPendingRigReset(Keldra& store, const std::string& rigId,
                                                   const std::string& userId);
// Clears the marker only when it still carries `eventId`, so a newer reset is never lost;
// true when exactly one row changed.
bool clearPendingRigReset(Keldra& store, const std::string& rigId, const std::string& userId,
                          const std::string& eventId);
