#include "StrictParse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

}  // namespace

uint32_t parseUnsigned32Prefix(std::string_view text, int base, size_t* consumed) {
  if (base != 0 && (base < 2 || base > 36)) throw std::invalid_argument("stoul: invalid base");
  const std::string copy(text);
  const char* begin = copy.c_str();
  const char* p = begin;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // strtoull would skip blanks and take a second sign here: a digit must follow the sign.
  // "0x" starts with the digit 0, so a hexadecimal prefix passes.
  if (digitValue(*p) >= (base == 0 ? 10 : base)) throw std::invalid_argument("stoul");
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
