#include "DatabaseResetRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "Keldra.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "RigScopedRows.h"
#include "StringFunctions.h"
#include "TimeText.h"

DatabaseResetRepository::DatabaseResetRepository(Keldra& store, SessionUserIdProvider sessionUserId)
    : store_(store), sessionUserId_(std::move(sessionUserId)) {
  if (!sessionUserId_)
    sessionUserId_ = [] {
      OVLogging::SessionUser user = OVLogging::LogSession::instance().sessionUser();
      return user.guest ? std::string() : user.userId;
    };
}

bool DatabaseResetRepository::resetRig(const std::string& rigId) {
  if (rigId.empty()) return false;
  try {
    const std::string userId = sessionUserId_();
    const std::string eventId = StringFunctions::generateUuidString();
    const std::string at = formatIso8601Utc(store_.now());
    auto guard = store_.lock();
    SQLite::Database& database = store_.database();
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    deleteRigScopedRows(database, rigId);
    std::string rigName;
    {
      SQLite::Statement name(database, "SELECT name FROM rigs WHERE id = ?");
      name.bind(1, rigId);
      if (name.executeStep()) rigName = name.getColumn(0).getString();
    }
    // Every user who syncs this rig must learn of the reset, not only the one signed in.
    SQLite::Statement mark(database,
                           "UPDATE rig_cloud_sync SET pending_reset_event_id = ?, "
                           "pending_reset_rig_name = ?, pending_reset_at = ? WHERE rig_id = ?");
    mark.bind(1, eventId);
    mark.bind(2, rigName);
    mark.bind(3, at);
    mark.bind(4, rigId);
    mark.exec();
    if (!userId.empty()) {
      SQLite::Statement own(
          database,
          "INSERT INTO rig_cloud_sync (rig_id, user_id, pending_reset_event_id, "
          "pending_reset_rig_name, pending_reset_at) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT (rig_id, user_id) DO UPDATE SET pending_reset_event_id = "
          "excluded.pending_reset_event_id, pending_reset_rig_name = "
          "excluded.pending_reset_rig_name, pending_reset_at = excluded.pending_reset_at");
      own.bind(1, rigId);
      own.bind(2, userId);
      own.bind(3, eventId);
      own.bind(4, rigName);
      own.bind(5, at);
      own.exec();
    }
    transaction.commit();
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.rigs.reset_failed")
        .metadata("rigId", rigId)
        .error(error.what())
        .message("DatabaseResetRepository::resetRig failed");
    return false;
  }
}
