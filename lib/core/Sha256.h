#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// SHA-256 of `bytes`. Throws std::runtime_error when the digest cannot be computed.
std::array<uint8_t, 32> sha256Bytes(std::string_view bytes);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits. Throws std::runtime_error when the
// digest cannot be computed.
std::string sha256Hex(std::string_view bytes);
