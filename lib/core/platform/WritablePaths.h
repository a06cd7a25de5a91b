#pragma once

#include <filesystem>
#include <system_error>

// The per-user folder everything the server writes lives under: MARLIX_WRITABLE_ROOT when it
// is set and not empty, else the user's data folder joined with "Marlix", else the current
// directory. Creates nothing; every caller asks again, so a changed variable is seen.
std::filesystem::path resolveWritableRoot();

// The counterpart of the local application-data folder: $XDG_DATA_HOME when it is an absolute
// path, else $HOME/.local/share (HOME from the password database when the variable is unset
// or empty); empty when neither is known. A relative XDG_DATA_HOME is ignored, as the XDG
// base directory rules ask.
std::filesystem::path localApplicationDataFolder();

// Makes `path` a directory (creating missing parents, each with mode 0700: the root holds
// keys, credentials and logs) and returns it; throws std::runtime_error when something else
// is there or the directory cannot be made.
std::filesystem::path ensureWritableDirectory(const std::filesystem::path& path);

// Creates the missing folders of `path`, outermost first, each with mode 0700; the error of
// the first that could not be made (and that folder in `failedFolder`), or none. A folder
// made meanwhile by another process counts as made.
std::error_code createPrivateDirectories(const std::filesystem::path& path,
                                         std::filesystem::path* failedFolder = nullptr);

// ensureWritableDirectory of the root, and of the root's "data" folder.
std::filesystem::path ensureWritableRoot();
std::filesystem::path dataDirectory();

// Creates the root and its fixed folders (data, logs, sentry, backup, uploads, uploads/tolvex)
// in that order, stopping at the first failure. An existing root or data folder that group
// or others can enter is logged once as a warning and left as it is.
void initializeWritablePaths();
