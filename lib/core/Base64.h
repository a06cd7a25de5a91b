#pragma once

// Base64 texts (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet
// without padding that tokens and keys use. Bytes travel as std::string.

#include <optional>
#include <string>
#include <string_view>

std::string encodeBase64(std::string_view bytes);
// Only the canonical form: a multiple of four characters, padding only at the end, unused
// bits zero, no blanks. Anything else gives no value.
std::optional<std::string> decodeBase64(std::string_view text);

std::string encodeBase64Url(std::string_view bytes);
// Only the canonical unpadded form ("-" and "_", no "=", unused bits zero).
std::optional<std::string> decodeBase64Url(std::string_view text);
