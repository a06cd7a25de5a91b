#pragma once

// The installation's random seed of persistent RDM UIDs, kept in "installation-identity.json"
// in the responder state folder: {"seed": 64 hexadecimal digits, "version": 1}. Written once
// and never rewritten; responders that share the folder, in one process or in several, share
// the seed.

#include <filesystem>
#include <optional>
#include <ostream>

#include "RdmUidModes.h"

namespace InstallationIdentity {

inline constexpr const char* kFileName = "installation-identity.json";

// The seed of the file at `path`, created when nothing is there. Of several creators exactly
// one installs its file (a hard link of a fully written temporary sibling, which fails when
// the name exists); the others read the winner's seed.
std::optional<InstallationSeed> loadOrCreate(const std::filesystem::path& path,
                                             std::ostream& errors);

// The seed of an existing file; nothing, with a message, for a file that cannot be read, is
// of another version or is malformed.
std::optional<InstallationSeed> read(const std::filesystem::path& path, std::ostream& errors);

}  // namespace InstallationIdentity
