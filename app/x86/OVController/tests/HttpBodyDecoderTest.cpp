/*
 * Checks the chunked transfer decoder and decodeContentEncoding against tables of encoded bodies
 * and the outcome each must give. Chunked cases feed wire bytes and compare the decoder's state
 * and the body gathered so far, also for cut or malformed input. Content coding cases build bodies
 * with zlib, then expect either the original text or no value and an exact error string.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Compression.h"
#include "HttpBodyDecoder.h"

namespace {

using State = ChunkedBodyDecoder::State;

using testpeer::compress;

struct ChunkedCase {
  const char* name;
  std::string wire;
  State state;
  std::string body;
};

TEST(ChunkedBodyDecoderTest, DecodesWholeAndByteByByteAlike) {
  // Sizes are hexadecimal, so A announces ten bytes. The overflow case is a 1 with sixteen zeros,
  // which is 2^64, one more than 64 bits can hold.
  const std::vector<ChunkedCase> cases = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", State::Complete, "hello world"},
      {"hex size and extension", "A;name=value\r\n0123456789\r\n0\r\n\r\n", State::Complete,
       "0123456789"},
      {"trailer lines", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", State::Complete, "abc"},
      {"bare line feeds", "3\nabc\n0\n\n", State::Complete, "abc"},
      {"bytes after the end are ignored", "1\r\nz\r\n0\r\n\r\nHTTP/1.1 200", State::Complete, "z"},
      {"cut inside a chunk", "5\r\nhel", State::NeedMore, "hel"},
      {"cut before the last chunk", "3\r\nabc\r\n", State::NeedMore, "abc"},
      {"size is not hex", "zz\r\nabc\r\n0\r\n\r\n", State::Malformed, ""},
      {"empty size line", "\r\nabc\r\n0\r\n\r\n", State::Malformed, ""},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", State::Malformed, "ab"},
      {"size overflows 64 bits", "10000000000000000\r\n", State::Malformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedBodyDecoder whole;
    EXPECT_EQ(whole.feed(c.wire), c.state);
    EXPECT_EQ(whole.body(), c.body);

    // One byte per call puts a call boundary between any two bytes, so the decoder has to carry
    // its position inside a size, line ending or chunk from one feed to the next.
    ChunkedBodyDecoder pieces;
    for (char byte : c.wire) pieces.feed(std::string_view(&byte, 1));
    EXPECT_EQ(pieces.state(), c.state);
    EXPECT_EQ(pieces.body(), c.body);
  }
}

TEST(ContentEncodingTest, UndoesTheAdvertisedCodings) {
  const std::string text = std::string(5000, 'x') + "{\"name\":\"Tolvex\"}" + std::string(300, 'y');
  struct Case {
    const char* encoding;
    std::string body;
  };
  // Codings are listed in the order they were applied, so the last is undone first: for "deflate,
  // gzip" the gzip layer comes off, then the zlib one. The two plain deflate rows differ only in
  // window bits, as the zlib-wrapped and the raw form must both be accepted.
  const std::vector<Case> cases = {
      {"gzip", compress(text, 15 + 16)},
      {"x-gzip", compress(text, 15 + 16)},
      {"GZip ", compress(text, 15 + 16)},
      {"deflate", compress(text, 15)},
      {"deflate", compress(text, -15)},
      {"identity", text},
      {"", text},
      {"gzip, identity", compress(text, 15 + 16)},
      {"deflate, gzip", compress(compress(text, 15), 15 + 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    std::string error;
    auto decoded = decodeContentEncoding(c.encoding, c.body, error);
    ASSERT_TRUE(decoded.has_value()) << error;
    EXPECT_EQ(*decoded, text);
  }

  // Two gzip members one after the other form one body.
  std::string error;
  auto joined = decodeContentEncoding("gzip", compress("abc", 31) + compress("def", 31), error);
  ASSERT_TRUE(joined.has_value()) << error;
  EXPECT_EQ(*joined, "abcdef");
}

TEST(ContentEncodingTest, RefusesWhatItCannotDecode) {
  const std::string gzip = compress("a body that will be damaged", 15 + 16);
  std::string flipped = gzip;
  flipped[gzip.size() / 2] = static_cast<char>(flipped[gzip.size() / 2] ^ 0x55);
  struct Case {
    const char* name;
    const char* encoding;
    std::string body;
    const char* error;
  };
  // The short body loses 6 of the 8 bytes of the gzip trailer, so its compressed data is whole and
  // only the incomplete trailer gives it away. Four 0xff bytes are neither a zlib header nor a
  // valid raw deflate block, so both readings of deflate fail.
  const std::vector<Case> cases = {
      {"not gzip at all", "gzip", "plain text", "corrupt gzip body"},
      {"damaged", "gzip", flipped, "corrupt gzip body"},
      {"cut short", "gzip", gzip.substr(0, gzip.size() - 6), "corrupt gzip body"},
      {"not deflate", "deflate", std::string("\xff\xff\xff\xff", 4), "corrupt deflate body"},
      {"never advertised", "br", "anything", "unsupported content encoding 'br'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(decodeContentEncoding(c.encoding, c.body, error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

TEST(ContentEncodingTest, SkipsEmptyEntriesAndRefusesMoreThanFourCodings) {
  const std::string text(1u << 20, 'z');
  const std::string twice = compress(compress(text, 31), 31);
  std::string error;
  // Thousands of empty entries, as a 64 KiB header allows, do not copy the body each.
  auto decoded = decodeContentEncoding(std::string(20000, ',') + "gzip, gzip", twice, error);
  ASSERT_TRUE(decoded.has_value()) << error;
  EXPECT_EQ(*decoded, text);

  std::string four = text;
  for (int i = 0; i < 4; ++i) four = compress(four, 31);
  // Six entries, but only the four gzip ones count towards the limit; identity and the empty entry
  // do not.
  decoded = decodeContentEncoding("gzip,identity, gzip ,gzip,,GZIP", four, error);
  ASSERT_TRUE(decoded.has_value()) << error;
  EXPECT_EQ(*decoded, text);

  error.clear();
  EXPECT_FALSE(decodeContentEncoding("gzip, gzip, gzip, gzip, gzip", compress(four, 31), error));
  EXPECT_EQ(error, "more than 4 content codings");
  EXPECT_FALSE(decodeContentEncoding("br, gzip, gzip, gzip, gzip", four, error));
  EXPECT_EQ(error, "more than 4 content codings");
}

TEST(ContentEncodingTest, RefusesABodyThatInflatesBeyondItsLimit) {
  // 80 MiB of zeros shrink to a tiny fraction, so the refusal has to come from the decoded size,
  // not the input size.
  std::string bomb = compress(std::string(80u * 1024u * 1024u, '\0'), 15 + 16);
  std::string error;
  EXPECT_FALSE(decodeContentEncoding("gzip", bomb, error).has_value());
  EXPECT_EQ(error, "decoded gzip body too large");
}

}  // namespace
