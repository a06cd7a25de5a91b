/*
 * Checks SHA-256, HMAC-SHA-256 and PBKDF2 against published vectors, and the HMAC key rule against
 * the hash itself. Two helpers run a digest or a MAC into a 32-byte buffer and return it as hex
 * text, so a mismatch prints readably. The tables hold lower-case hex, which is therefore the form
 * the hex conversion has to produce.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "Sha256.h"
#include "SignetTestBytes.h"

namespace signet {
namespace {

using test::fromHex;
using test::textBytes;
using test::toHex;

// A failed call is recorded here without stopping the test; the caller then goes on to compare the
// hex of the buffer as it stands.
std::string digestHex(ByteView data) {
  std::array<uint8_t, 32> out{};
  EXPECT_TRUE(sha256(data, out));
  return toHex(out);
}

std::string hmacHex(ByteView key, ByteView message) {
  std::array<uint8_t, 32> out{};
  EXPECT_TRUE(hmacSha256(key, message, out));
  return toHex(out);
}

// Padding adds a 0x80 byte and an eight-byte length to the message. 55 bytes are the most that
// still fit one 64-byte block (55 + 1 + 8 = 64); 56 need a second block. 63, 64 and 65 step across
// the block boundary itself, and the million bytes are exactly 15,625 blocks.
TEST(Sha256Test, KnownAnswersAroundThePaddingEdge) {
  struct Case {
    std::vector<uint8_t> input;
    const char* digest;
  };
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {textBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {textBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::vector<uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::vector<uint8_t>(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::vector<uint8_t>(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::vector<uint8_t>(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::vector<uint8_t>(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::vector<uint8_t>(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(digestHex(c.input), c.digest) << "length " << c.input.size();
}

TEST(Sha256Test, HmacRfc4231Cases) {
  struct Case {
    int number;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* mac;  // case 5 is compared on its first 16 bytes
  };
  // 131 bytes exceed the 64-byte block, so cases 6 and 7 take the path that hashes the key first.
  const std::vector<uint8_t> longKey(131, 0xaa);
  const Case cases[] = {
      {1, std::vector<uint8_t>(20, 0x0b), textBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, textBytes("Jefe"), textBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, std::vector<uint8_t>(20, 0x0c), textBytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {6, longKey, textBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, longKey,
       textBytes("This is a test using a larger than block-size key and a larger than block-size "
                 "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    const std::string mac = hmacHex(c.key, c.data);
    // The MAC is cut to the length of the expected text: 32 hex digits for case 5, all 64 for the
    // others.
    EXPECT_EQ(mac.substr(0, std::string(c.mac).size()), c.mac) << "RFC 4231 case " << c.number;
  }
}

TEST(Sha256Test, KeyLongerThanTheBlockActsAsItsDigest) {
  // 65 bytes is the shortest key that has to be hashed.
  std::vector<uint8_t> key(65);
  // The step of 7 gives 65 different byte values, so a dropped or swapped key byte changes the
  // result.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
  std::array<uint8_t, 32> digest;
  sha256(key, digest);
  const auto message = textBytes("sig-net");
  EXPECT_EQ(hmacHex(key, message), hmacHex(digest, message));
  // A 64-byte key is used as it is, not hashed.
  key.resize(64);
  // The digest is taken again because the key has changed; the old one would differ from the key's
  // MAC for the wrong reason.
  sha256(key, digest);
  EXPECT_NE(hmacHex(key, message), hmacHex(digest, message));
}

// The published outputs are longer than 32 bytes. PBKDF2 builds its output in independent 32-byte
// blocks, so the first block can be compared alone. One iteration is a single HMAC; 80,000
// exercise the chaining.
TEST(Sha256Test, Pbkdf2Rfc7914Vectors) {
  struct Case {
    const char* password;
    const char* salt;
    uint32_t iterations;
    const char* first32;
  };
  const Case cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 32> out{};
    ASSERT_TRUE(pbkdf2HmacSha256(asBytes(c.password), asBytes(c.salt), c.iterations, out));
    EXPECT_EQ(toHex(out), c.first32) << c.password;
  }
  std::array<uint8_t, 32> out{};
  // Zero iterations has no defined result, so the call must report failure.
  EXPECT_FALSE(pbkdf2HmacSha256(asBytes("passwd"), asBytes("salt"), 0, out));
}

}  // namespace
}  // namespace signet
