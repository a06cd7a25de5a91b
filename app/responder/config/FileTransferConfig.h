#pragma once

#include <string_view>

// True for a path that names something inside its folder: not empty, not absolute ("/..."),
// no drive letter ("C:"), no backslash, no zero byte and no ".." component.
bool isContainedRelativePath(std::string_view path);
