#pragma once

#include <filesystem>

// The per-user folder everything the server writes lives under: MARLIX_WRITABLE_ROOT when it
// is set and not empty, else the user's data folder ($XDG_DATA_HOME, else
// $HOME/.local/share) joined with "Marlix", else the current directory. Creates nothing.
std::filesystem::path resolveWritableRoot();

// The counterpart of the local application-data folder: $XDG_DATA_HOME when set and not
// empty, else $HOME/.local/share; empty when neither is known.
std::filesystem::path localApplicationDataFolder();

// Makes `path` a directory (creating missing parents) and returns it; throws
// std::runtime_error when something else is there or the directory cannot be made.
std::filesystem::path ensureWritableDirectory(const std::filesystem::path& path);
