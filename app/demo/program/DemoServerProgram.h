#pragma once

// The demo server program: the shared server runtime over the simulated venue, on a writable
// root of its own, ending itself when the process that started it disappears.

#include <boost/program_options/options_description.hpp>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "ServerBootstrapOptions.h"

namespace mx::demo {

class DemoRuntime;

inline constexpr uint16_t kDemoDefaultListenPort = 3090;
inline constexpr uint64_t kDemoParentPollMs = 2000;

// The executable's folder joined with `fileName`; the bare name (with a warning on `err`)
// when that folder cannot be found.
std::filesystem::path defaultDemoFilePath(const std::string& fileName, std::ostream& err);
// The program's option table; computes the two default file paths.
boost::program_options::options_description buildDemoOptions(std::ostream& err);

// Points every later writable-root lookup of this process at `root`. Must run before any
// thread starts (setenv); throws "Unable to set demo writable root".
void setDemoWritableRoot(const std::filesystem::path& root);
// `requested` made absolute against the start folder; throws "Demo writable root must be
// separate from the server's writable root" when it is `serverRoot` or a folder above it.
std::filesystem::path isolatedDemoRoot(const std::filesystem::path& requested,
                                       const std::filesystem::path& serverRoot);

// The providers over one runtime and its scene: the runtime's factories, tick hooks and
// controls, the scene's device ids, and the store seed (under `Keldra`'s lock at resets).
ServerPlatformProviders makeDemoPlatformProviders(std::shared_ptr<DemoRuntime> runtime,
                                                  const nlohmann::json& scene);

// The whole program: the exit code.
int runDemoServer(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace mx::demo
