#pragma once

// How a device-family read-back is compared with what an update asked for: only what the
// update set has to be there; what the node shows beyond it is ignored.

#include <nlohmann/json_fwd.hpp>
#include <string>

// Null matches anything; an object needs each of its members, recursively; an array needs the
// same length, element by element; anything else equal JSON (numbers by value).
bool jsonContains(const nlohmann::json& expected, const nlohmann::json& actual);
// List pages: position by position over the expected list, whose null and empty entries are
// skipped; the actual list may be longer.
bool jsonArrayContains(const nlohmann::json& expected, const nlohmann::json& actual);
// The first actual element whose `key` equals the expected one's must contain it.
bool jsonArrayContainsByKey(const nlohmann::json& expected, const nlohmann::json& actual,
                            const std::string& key);
