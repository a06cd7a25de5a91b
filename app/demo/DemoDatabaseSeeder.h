#pragma once

// The demo store seed: one complete venue rig ("demo", "Demo Venue") with thirty days of
// history, written once per scene, seed version and store schema, and again at every reset.
// The seed also fixes the simulation epoch from which the live sensors and generators
// continue the stored history.
//
// Every operation here uses the server's one store connection; the caller of `seed` and
// `seedOnStart` holds the store's lock, `reseed` takes it itself through the given source.

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace SQLite {
class Database;
}

namespace mx::demo {

class DemoRuntime;

namespace DemoDatabaseSeeder {

// Origin of the stored history: the seed's end time minus 30 days minus 15 minutes.
inline constexpr int64_t kHistorySpanMillis = 2591100000;
inline constexpr int64_t kHistoryStepMillis = 900000;
inline constexpr const char* kFingerprintKey = "demo_seed_fingerprint";
inline constexpr const char* kSeededAtKey = "demo_seeded_at_ms";
inline constexpr const char* kEpochKey = "demo_simulation_epoch_ms";
inline constexpr const char* kRigId = "demo";

// The guard of the store connection, held for a whole reseed.
using StoreLock = std::function<std::unique_lock<std::mutex>()>;

// True when it seeded; false when the store already holds a seed with this fingerprint and
// nothing was written. Refuses (throws, writing nothing) a store that holds rigs or devices
// but no seed fingerprint: the wipe would take another program's rigs with it. Any error
// rolls the whole seed back.
bool seed(SQLite::Database& store, const nlohmann::json& scene, bool force);
// SHA-256 (lower-case hex) of the compact scene, the seed version and the applied
// migrations; throws the store's error when it has no migration table.
std::string fingerprint(SQLite::Database& store, const nlohmann::json& scene);
// System time in milliseconds since 1970.
int64_t nowMillis();
// Start-up: seeds unless the store holds this seed already, makes "demo" the session's rig,
// hands the stored epoch to the runtime and installs the runtime's reset step (a forced
// reseed under `lock`). The store must outlive the runtime's reset worker.
void seedOnStart(DemoRuntime& runtime, const nlohmann::json& scene, SQLite::Database& store,
                 StoreLock lock);
// The reset step: a forced seed under `lock`, then the new epoch to the runtime.
void reseed(DemoRuntime& runtime, const nlohmann::json& scene, SQLite::Database& store,
            const StoreLock& lock);

}  // namespace DemoDatabaseSeeder

}  // namespace mx::demo
