#include <gtest/gtest.h>

#include <random>

#include "MultipartReader.h"

namespace mx::http::core {
namespace {

// The events of a whole body as text, fed in pieces of `step` bytes (0: all at once).
// Consecutive content is joined, so every way of cutting the body must give the same text.
std::string transcript(const std::string& body, std::size_t step,
                       MultipartReader::Limits limits = {}) {
  MultipartReader reader("XyZ", limits);
  std::string out;
  bool inData = false;
  std::size_t pos = 0;
  while (pos < body.size() || pos == 0) {
    std::size_t n = step == 0 ? body.size() : std::min(step, body.size() - pos);
    std::string_view input(body.data() + pos, n);
    pos += n;
    while (true) {
      auto e = reader.next(input);
      if (e.kind == MultipartReader::Event::NeedMore) break;
      if (e.kind == MultipartReader::Event::Data) {
        if (!inData) out += "D[";
        inData = true;
        out += std::string(e.data);
        continue;
      }
      if (inData) out += "]";
      inData = false;
      switch (e.kind) {
        case MultipartReader::Event::PartHeader: {
          const auto& h = reader.header();
          out += "H[" + h.fieldName + "|" + (h.hasFileName ? h.fileName : "-") + "|" +
                 h.contentType + "]";
          break;
        }
        case MultipartReader::Event::PartEnd:
          out += "E";
          break;
        case MultipartReader::Event::End:
          out += "END";
          break;
        case MultipartReader::Event::Error:
          out += "ERROR";
          break;
        default:
          break;
      }
    }
    if (body.empty()) break;
  }
  if (inData) out += "]";
  if (!reader.complete() && !reader.failed()) out += " incomplete";
  return out;
}

std::string part(const std::string& headers, const std::string& content) {
  return "--XyZ\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}
const std::string kText = "Content-Disposition: form-data; name=\"note\"";
const std::string kFile =
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
    "Content-Type: application/octet-stream";

TEST(MultipartReader, BodiesAndTheirEvents) {
  struct Case {
    std::string name;
    std::string body;
    std::string events;
  };
  const std::string tricky = "a\r\nb\r\n--\r\n--Xy\r\n--XyY\rZ\r";
  for (const auto& c : std::vector<Case>{
           {"two parts", part(kText, "hello") + part(kFile, "\x01\x02") + "--XyZ--\r\n",
            "H[note|-|]D[hello]EH[file|a.bin|application/octet-stream]D[\x01\x02]EEND"},
           {"content that nearly holds the delimiter", part(kFile, tricky) + "--XyZ--",
            "H[file|a.bin|application/octet-stream]D[" + tricky + "]EEND"},
           {"preamble, padding and epilogue",
            "ignored\r\n--XyZ  \t\r\n" + kText + "\r\n\r\nx\r\n--XyZ--junk\r\n--XyZ\r\n",
            "H[note|-|]D[x]EEND"},
           {"a line end before the first delimiter", "\r\n" + part(kText, "") + "--XyZ--",
            "H[note|-|]EEND"},
           {"a part without header lines", "--XyZ\r\n\r\nbare\r\n--XyZ--", "ERROR"},
           {"no closing delimiter", part(kText, "abc"), "H[note|-|]D[abc] incomplete"},
           {"cut inside a part", "--XyZ\r\n" + kText + "\r\n\r\nabc\r\n--Xy",
            "H[note|-|]D[abc] incomplete"},
           {"no delimiter at all", "just text", " incomplete"},
           {"empty body", "", " incomplete"},
           {"a delimiter followed by other text", part(kText, "a") + "--XyZX\r\n",
            "H[note|-|]D[a]EERROR"},
           {"only one dash after the delimiter", part(kText, "a") + "--XyZ-x",
            "H[note|-|]D[a]EERROR"},
           {"no Content-Disposition", part("Content-Type: text/plain", "a"), "ERROR"},
           {"a disposition other than form-data", part("Content-Disposition: attachment", "a"),
            "ERROR"},
           {"a folded header line", part(kText + "\r\n continued", "a"), "ERROR"},
           {"a header line without a colon", part(kText + "\r\nnonsense", "a"), "ERROR"},
           {"two Content-Disposition lines", part(kText + "\r\n" + kText, "a"), "ERROR"},
       }) {
    for (std::size_t step : {0, 1, 2, 3, 5, 7, 64}) {
      EXPECT_EQ(transcript(c.body, step), c.events) << c.name << ", step " << step;
    }
  }
}

TEST(MultipartReader, LimitsOnHeadersAndParts) {
  MultipartReader::Limits limits{64, 2};
  std::string longHeader = part(kText + "\r\nX-Pad: " + std::string(60, 'p'), "a") + "--XyZ--";
  EXPECT_EQ(transcript(longHeader, 0, limits), "ERROR");
  EXPECT_EQ(transcript(longHeader, 1, limits), "ERROR");
  std::string fits = part(kText, "a") + "--XyZ--";
  EXPECT_EQ(transcript(fits, 1, limits), "H[note|-|]D[a]EEND");
  // A block of exactly the limit passes however it arrives; one byte more never does.
  std::string pad = "\r\nX: " + std::string(64 - kText.size() - 5, 'p');
  ASSERT_EQ((kText + pad).size(), 64u);
  for (std::size_t step : {0, 1, 2, 3}) {
    EXPECT_EQ(transcript(part(kText + pad, "a") + "--XyZ--", step, limits), "H[note|-|]D[a]EEND")
        << step;
    EXPECT_EQ(transcript(part(kText + pad + "p", "a") + "--XyZ--", step, limits), "ERROR") << step;
  }
  std::string three = part(kText, "1") + part(kText, "2") + part(kText, "3") + "--XyZ--";
  EXPECT_EQ(transcript(three, 0, limits), "H[note|-|]D[1]EH[note|-|]D[2]EERROR");
  // Transport padding is bounded too.
  EXPECT_EQ(transcript("--XyZ" + std::string(100, ' ') + "\r\n", 0, limits), "ERROR");
}

TEST(MultipartReader, RandomContentSurvivesEveryCut) {
  std::mt19937 rng(42);
  const std::string alphabet = "\r\n-XyZa";
  for (int round = 0; round < 300; ++round) {
    std::string content;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) content.push_back(alphabet[rng() % alphabet.size()]);
    std::string body = part(kFile, content) + "--XyZ--";
    std::string whole = transcript(body, 0);
    // Content that happens to hold a whole delimiter ends the part early; the point here is
    // that the way the bytes arrive never changes what is read.
    for (std::size_t step : {1, 2, 3, 4, 9}) EXPECT_EQ(transcript(body, step), whole) << round;
    if (content.find("\r\n--XyZ") == std::string::npos) {
      std::string expected = "H[file|a.bin|application/octet-stream]";
      if (!content.empty()) expected += "D[" + content + "]";
      EXPECT_EQ(whole, expected + "EEND") << round;
    }
  }
}

TEST(MultipartReader, FormDataBoundary) {
  struct Case {
    std::string contentType;
    std::optional<std::string> boundary;
  };
  for (const auto& c : std::vector<Case>{
           {"multipart/form-data; boundary=abc", "abc"},
           {"Multipart/Form-Data;boundary=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
           {"multipart/form-data; charset=utf-8; BOUNDARY=----WebKitFormBoundary7MA4",
            "----WebKitFormBoundary7MA4"},
           {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
           {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
           {"multipart/form-data; boundary=\"ends with space \"", std::nullopt},
           {"multipart/form-data; boundary=a@b", std::nullopt},
           {"multipart/form-data; boundary=\"\"", std::nullopt},
           {"multipart/form-data", std::nullopt},
           {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
           {"multipart/form-data; boundary=\"unterminated", std::nullopt},
           {"multipart/mixed; boundary=abc", std::nullopt},
           {"application/json", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(MultipartReader::formDataBoundary(c.contentType), c.boundary) << c.contentType;
  }
}

TEST(MultipartReader, PartHeaderFields) {
  struct Case {
    std::string block;
    bool ok;
    std::string field, file, type;
    bool hasFile;
  };
  for (const auto& c : std::vector<Case>{
           {"Content-Disposition: form-data; name=\"f\"; filename=\"x.bin\"", true, "f", "x.bin",
            "", true},
           {"content-disposition:FORM-DATA;NAME=f;FILENAME=x.bin\r\ncontent-type:  image/png ",
            true, "f", "x.bin", "image/png", true},
           {"Content-Disposition: form-data; name=\"f\"; filename=\"\"", true, "f", "", "", true},
           {"Content-Disposition: form-data; name=\"a\\\"b\"; filename=\"C:\\dir\\x.bin\"", true,
            "a\"b", "C:\\dir\\x.bin", "", true},
           {"Content-Disposition: form-data; filename*=UTF-8''x; name=f", true, "f", "", "", false},
           {"Content-Disposition: form-data; name=\"f\"; filename=\"a\"; filename=\"b\"", false, "",
            "", "", false},
           {"Content-Disposition: form-data; name=\"f\x01\"", false, "", "", "", false},
           {"Content-Disposition: form-data; name", false, "", "", "", false},
           {"Content-Disposition: form-data; =x", false, "", "", "", false},
           {"Content-Disposition: form-data; name=\"f\"; ", true, "f", "", "", false},
           {"Content-Type: a\r\nContent-Type: b\r\nContent-Disposition: form-data", false, "", "",
            "", false},
           {"Bad Name: x\r\nContent-Disposition: form-data", false, "", "", "", false},
       }) {
    auto header = parsePartHeaderBlock(c.block);
    ASSERT_EQ(header.has_value(), c.ok) << c.block;
    if (!header) continue;
    EXPECT_EQ(header->fieldName, c.field) << c.block;
    EXPECT_EQ(header->fileName, c.file) << c.block;
    EXPECT_EQ(header->contentType, c.type) << c.block;
    EXPECT_EQ(header->hasFileName, c.hasFile) << c.block;
  }
}

}  // namespace
}  // namespace mx::http::core
