#pragma once

// The export of one rig: a JSON document (version 1) of the rig, its "rig:" settings, groups,
// devices, newest snapshot and newest activity, and its gzip form for download. Monitoring
// history is left out: it may run to millions of rows and the archive is built in memory.

#include <nlohmann/json_fwd.hpp>
#include <string>

class Keldra;

// Activity entries beyond this many (newest first) are cut, "activityLogTruncated" says so.
inline constexpr size_t kRigArchiveActivityLimit = 10000;

// std::runtime_error "Rig not found" for an unknown rig.
nlohmann::json buildRigExport(Keldra& store, const std::string& rigId);
// The compact export (broken UTF-8 replaced by U+FFFD) as one gzip stream.
std::string compressRigArchive(Keldra& store, const std::string& rigId);
// One gzip stream of `bytes`; std::runtime_error on a zlib failure.
std::string gzipRigArchive(const std::string& bytes);
