#pragma once

// The request id a new command runs under: the caller's when given and not empty, else the
// calling thread's log context's (the API request scope sets it), else a new UUID text.

#include <optional>
#include <string>

std::string chooseRequestId(const std::optional<std::string>& given);
