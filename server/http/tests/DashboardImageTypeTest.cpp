/*
 * Checks the two tests an image passes through: its declared type must map to a file extension,
 * and its first bytes must carry that type's signature. Neither needs a whole image, so short
 * made-up heads are enough.
 */
#include <gtest/gtest.h>

#include <string>

#include "DashboardImageType.h"

namespace {

using namespace mx::http::dashboard_image;
using namespace std::string_literals;

TEST(DashboardImageType, DeclaredTypesAndExtensions) {
  EXPECT_EQ(extensionFor("image/png"), ".png");
  EXPECT_EQ(extensionFor("image/gif"), ".gif");
  EXPECT_EQ(extensionFor("image/jpeg"), ".jpg");
  EXPECT_EQ(extensionFor("image/webp"), ".webp");
  // The type must match exactly: upper case, a leading space or an added parameter each give no
  // extension.
  for (const char* refused : {"", "image/PNG", "image/png; charset=x", " image/png", "image/jpg",
                              "image/svg+xml", "text/plain"})
    EXPECT_EQ(extensionFor(refused), std::nullopt) << refused;
}

TEST(DashboardImageType, FirstBytesMustMatchTheDeclaredType) {
  // The s suffix keeps the zero bytes inside the literal; as a plain C string it would end at the
  // first one, before IHDR.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"s;
  const std::string jpeg = "\xff\xd8\xff\xe0\0\x10JFIF"s;
  const std::string webp = "RIFF\x24\0\0\0WEBPVP8 "s;
  struct Case {
    const char* type;
    std::string head;
    bool accepted;
  };
  const Case cases[] = {
      {"image/png", png, true},
      {"image/png", png.substr(0, 7), false},  // cut short
      {"image/png", "hello, this is text", false},
      {"image/png", jpeg, false},
      {"image/gif", "GIF87a\x01\0", true},
      {"image/gif", "GIF89a\x01\0", true},
      {"image/gif", "GIF88a\x01\0", false},
      {"image/jpeg", jpeg, true},
      {"image/jpeg", "\xff\xd8", false},
      {"image/webp", webp, true},
      {"image/webp", "RIFF\x24\0\0\0WAVEfmt "s, false},  // a RIFF that is not WebP
      {"image/webp", "RIFF\x24\0\0\0WEB"s, false},
      {"image/webp", png, false},
      {"text/plain", png, false},
      {"image/png", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchesSignature(c.type, c.head), c.accepted) << c.type << " " << c.head.size();
}

}  // namespace
