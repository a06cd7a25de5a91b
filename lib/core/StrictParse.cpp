#include "StrictParse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

uint32_t parseUnsigned32Prefix(std::string_view text, int base, size_t* consumed) {
  const std::string copy(text);
  const char* begin = copy.c_str();
  const char* p = begin;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p == '-' || *p == '+') throw std::invalid_argument("stoul");
  char* end = nullptr;
  errno = 0;
  unsigned long long magnitude = std::strtoull(p, &end, base);
  if (end == p) throw std::invalid_argument("stoul");
  // A 32-bit unsigned long: the magnitude must fit, and a sign negates modulo 2^32.
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) throw std::out_of_range("stoul");
  if (consumed) *consumed = static_cast<size_t>(end - begin);
  uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - value) : value;
}
