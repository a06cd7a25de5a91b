#pragma once

// Replacing a file so that a crash or a failed write never leaves it half-written: the bytes
// go to a staging file beside it ("<file>.tmp" unless named), are flushed to disk, and the
// staging file is renamed onto the file; the folder is flushed after.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

// False, with the reason in `error` when given, on any failure. On failure the previous file
// is untouched and the staging file is removed.
bool replaceFileDurably(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                        std::string* error = nullptr);

// The two halves, for callers that stage several files before moving any. `stageFileDurably`
// removes what it wrote when it fails. `commitStagedFile` is one rename: when it fails the
// target is untouched and the staging file stays, so one of the two is always whole.
bool stageFileDurably(const std::filesystem::path& staged, std::span<const uint8_t> bytes,
                      std::string* error = nullptr);
bool commitStagedFile(const std::filesystem::path& staged, const std::filesystem::path& path,
                      std::string* error = nullptr);
