#include "RigScopedRows.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

void deleteRigScopedRows(SQLite::Database& database, const std::string& rigId) {
  static const char* const kTables[] = {"DELETE FROM devices WHERE rigId = ?",
                                        "DELETE FROM server_state WHERE rigId = ?",
                                        "DELETE FROM device_activity_log WHERE rigId = ?",
                                        "DELETE FROM sensor_history WHERE rigId = ?",
                                        "DELETE FROM universe_history WHERE rigId = ?",
                                        "DELETE FROM groups WHERE rigId = ?"};
  for (const char* sql : kTables) {
    SQLite::Statement statement(database, sql);
    statement.bind(1, rigId);
    statement.exec();
  }
  // A bound prefix compare, not LIKE: '_' and '%' in an id match nothing else, and "rig:ab"
  // never reaches "rig:abc".
  SQLite::Statement settings(
      database, "DELETE FROM settings WHERE key = ?1 OR substr(key, 1, length(?2)) = ?2");
  settings.bind(1, "rig:" + rigId);
  settings.bind(2, "rig:" + rigId + ":");
  settings.exec();
}
