// The readers of the file-transfer requests: file ids from text and JSON, and hex keys.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ApiResponse.h"
#include "RdmFileTransferHttp.h"

namespace mx::http {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

TEST(RdmFileTransferParsersTest, FileIdText) {
  struct Case {
    const char* text;
    std::optional<int> id;
  } cases[] = {
      {"0", 0},
      {"254", 254},
      {"255", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x5", std::nullopt},
      {"", std::nullopt},
      {" 7", 7},
      {"\t\n+8", 8},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"7 ", std::nullopt},
      {"-0", 0},
      {"007", 7},
      {"2147483647", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483648", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+-1", std::nullopt},
      {" ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    auto id = parseFtcFileId(c.text);
    EXPECT_EQ(id ? std::optional<int>(*id) : std::nullopt, c.id);
  }
}

TEST(RdmFileTransferParsersTest, FileIdFromJson) {
  struct Case {
    json value;
    std::optional<int> id;
  } cases[] = {
      {{{"fileId", 3}}, 3},
      {{{"fileId", "3"}}, 3},
      {{{"fileId", " +4"}}, 4},
      {{{"fileId", 254}}, 254},
      {{{"fileId", 255}}, std::nullopt},
      {{{"fileId", -1}}, std::nullopt},
      {{{"fileId", 3.0}}, std::nullopt},
      {{{"fileId", true}}, std::nullopt},
      {{{"fileId", nullptr}}, std::nullopt},
      {{{"fileId", "x"}}, std::nullopt},
      {{{"fileid", 3}}, std::nullopt},
      {json::array({3}), std::nullopt},
      {json(3), std::nullopt},
      {{{"fileId", 18446744073709551615u}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto id = readFtcFileIdFromJson(c.value);
    EXPECT_EQ(id ? std::optional<int>(*id) : std::nullopt, c.id);
  }
}

TEST(RdmFileTransferParsersTest, HexKey) {
  struct Case {
    const char* text;
    std::optional<Bytes> key;
  } cases[] = {
      {"", Bytes{}},
      {" -:_\t\r\n", Bytes{}},
      {"0a1B", Bytes{0x0a, 0x1b}},
      {"de-ad:be_ef", Bytes{0xde, 0xad, 0xbe, 0xef}},
      {"00112233445566778899aabbccddeeff", Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"00112233445566778899aabbccddeeff0", std::nullopt},
      {"00112233445566778899aabbccddeeff00", std::nullopt},
      {"abc", std::nullopt},
      {"4g", std::nullopt},
      {"0x12", std::nullopt},
      {"a b", Bytes{0xab}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHexKey(c.text), c.key);
  }
}

TEST(RdmFileTransferParsersTest, AttachmentDispositionEscapesAndDropsControlBytes) {
  EXPECT_EQ(attachmentDisposition("a\"b\\c\x01\x1f\x7f\xc3\xa9 d.bin"),
            "attachment; filename=\"a\\\"b\\\\c\x7f\xc3\xa9 d.bin\"");
  EXPECT_EQ(attachmentDisposition(""), "attachment; filename=\"\"");
}

}  // namespace
}  // namespace mx::http
