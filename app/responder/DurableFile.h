#pragma once

// Replacing a file so that a crash or a failed write never leaves it half-written: the bytes
// go to "<file>.tmp" beside it, are flushed to disk, and the temporary file is renamed onto
// the file; the folder is flushed after. On failure the previous file is untouched and the
// temporary file is removed.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

// False, with the reason in `error` when given, on any failure.
bool replaceFileDurably(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                        std::string* error = nullptr);
