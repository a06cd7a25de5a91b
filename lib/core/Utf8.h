#pragma once

#include <cstddef>
#include <string_view>

// Length of the well-formed UTF-8 sequence that starts at `text[i]` (1 for ASCII), or 0: a
// stray continuation byte, a bad lead byte, a cut or overlong sequence, a surrogate or a value
// above U+10FFFF.
size_t utf8SequenceLength(std::string_view text, size_t i);
