#pragma once

#include <string>

namespace SQLite {
class Database;
}

// Deletes every row the rig owns outside the rigs table: devices, snapshots, activity, both
// histories, groups and its settings ("rig:<id>" and "rig:<id>:..."). The caller holds the
// store lock and a transaction.
void deleteRigScopedRows(SQLite::Database& database, const std::string& rigId);
