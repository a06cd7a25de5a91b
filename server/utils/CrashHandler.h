#pragma once

// The native crash handler of crash reporting: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it
// writes a small dump (signal, code, fault address, program counter, stack pointer, return
// addresses, build id, the process's memory map) and then takes the signal's default action.
// No memory contents and no other register are written, so a dump holds no key or password.

#include <filesystem>

// Installs the handlers on an alternate stack; the dump goes to `dumpPath` (mode 0600).
bool installCrashHandler(const std::filesystem::path& dumpPath);
// Puts the previous handlers back.
void removeCrashHandler();
