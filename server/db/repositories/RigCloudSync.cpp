#include "RigCloudSync.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "Keldra.h"

std::optional<PendingRigReset> loadPendingRigReset(Keldra& store, const std::string& rigId,
                                                   const std::string& userId) {
  auto guard = store.lock();
  SQLite::Statement query(store.database(),
                          "SELECT pending_reset_event_id, pending_reset_rig_name, "
                          "pending_reset_at FROM rig_cloud_sync WHERE rig_id = ? AND user_id = ?");
  query.bind(1, rigId);
  query.bind(2, userId);
  if (!query.executeStep() || query.getColumn(0).isNull()) return std::nullopt;
  return PendingRigReset{query.getColumn(0).getString(), query.getColumn(1).getString(),
                         query.getColumn(2).getString()};
}

bool clearPendingRigReset(Keldra& store, const std::string& rigId, const std::string& userId,
                          const std::string& eventId) {
  auto guard = store.lock();
  SQLite::Statement clear(store.database(),
                          "UPDATE rig_cloud_sync SET pending_reset_event_id = NULL, "
                          "pending_reset_rig_name = '', pending_reset_at = '' WHERE rig_id = ? "
                          "AND user_id = ? AND pending_reset_event_id = ?");
  clear.bind(1, rigId);
  clear.bind(2, userId);
  clear.bind(3, eventId);
  return clear.exec() == 1;
}
