#pragma once

#include <filesystem>

// The folder of the running program (the target of /proc/self/exe); files shipped beside the
// program (schema, keys) are found from here. Throws std::runtime_error when it cannot be read.
std::filesystem::path executableDirectory();
