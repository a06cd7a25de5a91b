#include "Base64.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <stdexcept>

namespace {

constexpr int kInvalid = -1;

// Values of the standard alphabet; the URL-safe one is mapped onto it before decoding.
constexpr std::array<int, 256> makeValues() {
  std::array<int, 256> values{};
  for (int& value : values) value = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) values[uint8_t(alphabet[i])] = int(i);
  return values;
}
constexpr std::array<int, 256> kValues = makeValues();

// `text` without padding, in the standard alphabet: checks every character and that the
// bits after the last whole byte are zero.
bool canonicalDigits(std::string_view text) {
  if (text.size() % 4 == 1) return false;
  for (char c : text)
    if (kValues[uint8_t(c)] == kInvalid) return false;
  if (text.empty()) return true;
  const int last = kValues[uint8_t(text.back())];
  switch (text.size() % 4) {
    case 2:
      return (last & 0x0f) == 0;
    case 3:
      return (last & 0x03) == 0;
    default:
      return true;
  }
}

// Decodes canonical unpadded digits of the standard alphabet.
std::string decodeDigits(std::string_view digits) {
  if (digits.size() > size_t(INT_MAX) - 3) throw std::length_error("Base64 text too long");
  std::string padded(digits);
  padded.append((4 - padded.size() % 4) % 4, '=');
  std::string bytes(padded.size() / 4 * 3, '\0');
  if (padded.empty()) return bytes;
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(padded.data()), int(padded.size()));
  if (written < 0) throw std::runtime_error("Base64 decoding failed");
  // EVP_DecodeBlock counts the bytes that padding stands for.
  bytes.resize(digits.size() * 3 / 4);
  return bytes;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  if (bytes.size() > size_t(INT_MAX) / 4 * 3) throw std::length_error("Base64 input too long");
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  if (bytes.empty()) return text;
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view digits = text;
  for (int i = 0; i < 2 && !digits.empty() && digits.back() == '='; ++i) digits.remove_suffix(1);
  if (!canonicalDigits(digits)) return std::nullopt;
  return decodeDigits(digits);
}

std::string encodeBase64Url(std::string_view bytes) {
  std::string text = encodeBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> decodeBase64Url(std::string_view text) {
  std::string digits(text);
  for (char& c : digits) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      return std::nullopt;  // the standard alphabet's own digits are not URL-safe ones
    }
  }
  if (!canonicalDigits(digits)) return std::nullopt;
  return decodeDigits(digits);
}
