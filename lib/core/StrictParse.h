#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The C library's unsigned-long conversion (leading blanks, a sign and "0x" accepted), held to
// 32 bits on every platform. Throws std::invalid_argument when the text does not begin with
// a number (after the optional sign a digit of the base must follow; "0x" may stand before the
// digits in base 16) or the base is not 0 or 2 to 36, and std::out_of_range for a value beyond
// 32 bits. `consumed`, when given, receives the number of characters read.
uint32_t parseUnsigned32Prefix(std::string_view text, int base, size_t* consumed = nullptr);
