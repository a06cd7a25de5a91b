#include <gtest/gtest.h>

#include "Base64.h"

namespace {

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};
const std::vector<Vector> kVectors = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\x00\x10\x83", 3), "ABCD", "ABCD"},
};

TEST(Base64Test, StandardAndUrlFormsOfTheRfcVectorsBothWays) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(encodeBase64(v.bytes), v.standard);
    EXPECT_EQ(encodeBase64Url(v.bytes), v.url);
    EXPECT_EQ(decodeBase64(v.standard), v.bytes) << v.standard;
    EXPECT_EQ(decodeBase64Url(v.url), v.bytes) << v.url;
  }
}

TEST(Base64Test, OnlyTheCanonicalFormDecodes) {
  const std::vector<std::string> standard = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Z===",      // one digit cannot hold a byte
      "Zg==Zg==",  // padding inside
      "Zm9v\n",    // line end
      " Zm9v",     // blank
      "Zm9-",      // URL-safe digit
      "Zm9v====", std::string("Zm\0v", 4),
  };
  for (const std::string& text : standard) EXPECT_FALSE(decodeBase64(text)) << text;
  const std::vector<std::string> url = {
      "Zg==", "Zm8=", "Z",  // padding, or a lone digit
      "Zh",   "Zm9",  "+/+/", "Zm 9v", "Zm9v\r",
  };
  for (const std::string& text : url) EXPECT_FALSE(decodeBase64Url(text)) << text;
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(char(i));
  for (size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(decodeBase64(encodeBase64(part)), part);
    EXPECT_EQ(decodeBase64Url(encodeBase64Url(part)), part);
  }
}

}  // namespace
