#pragma once

// Ends a server process that outlives the program that started it.

#include <chrono>
#include <cstdint>
#include <functional>

// Watches `parentPid` every `pollIntervalMs` on a detached thread and calls `onParentGone`
// once when the parent has ended. An id of 0 or less starts nothing. The parent is pinned
// by a pidfd when the watch starts, so a recycled id is never taken for it. Throws
// std::invalid_argument for an empty callback and the thread library's std::system_error
// when no thread can be started.
void startParentProcessWatchdog(int64_t parentPid, std::function<void()> onParentGone,
                                uint64_t pollIntervalMs);

// The server's parent-gone callback: raises SIGTERM for the orderly shut-down, and when the
// process still lives after `grace`, ends it with exit code 1 without running destructors.
void onDesktopAppGone(std::chrono::milliseconds grace = std::chrono::seconds(10));
