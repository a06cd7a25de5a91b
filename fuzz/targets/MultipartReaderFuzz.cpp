// The multipart form reader: the first line is a Content-Type, the rest a body fed in pieces
// whose sizes the first body byte picks. Whatever comes in, the events are the same as for
// the body fed whole, content never exceeds the body, and the limits hold.

#include <string>

#include "FuzzSupport.h"
#include "MultipartReader.h"

namespace {
using mx::http::core::MultipartReader;

struct Transcript {
  std::string text;
  std::size_t contentBytes = 0;
  std::size_t parts = 0;
  bool complete = false;
};

Transcript read(std::string_view boundary, std::string_view body, std::size_t step) {
  MultipartReader::Limits limits{256, 8};
  MultipartReader reader(boundary, limits);
  Transcript t;
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t n = step == 0 ? body.size() : std::min(step, body.size() - pos);
    std::string_view input = body.substr(pos, n);
    pos += n;
    while (true) {
      auto e = reader.next(input);
      if (e.kind == MultipartReader::Event::NeedMore) break;
      if (e.kind == MultipartReader::Event::Data) {
        t.contentBytes += e.data.size();
        t.text.append(e.data);  // joined: the cut must not show
        continue;
      }
      t.text += "\x01" + std::to_string(static_cast<int>(e.kind));
      if (e.kind == MultipartReader::Event::PartHeader) {
        ++t.parts;
        const auto& h = reader.header();
        t.text += h.fieldName + "\x02" + h.fileName + "\x02" + h.contentType +
                  (h.hasFileName ? "1" : "0");
      }
    }
  }
  t.complete = reader.complete();
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [contentType, body] = mx::fuzz::splitAt(mx::fuzz::textOf(data, size), '\n');
  auto boundary = MultipartReader::formDataBoundary(contentType);
  if (boundary) MX_FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
  std::string chosen = boundary ? *boundary : "b0undary";
  std::size_t step = body.empty() ? 1 : 1 + static_cast<unsigned char>(body.front()) % 17;
  Transcript whole = read(chosen, body, 0);
  Transcript pieces = read(chosen, body, step);
  MX_FUZZ_CHECK(whole.text == pieces.text);
  MX_FUZZ_CHECK(whole.complete == pieces.complete);
  MX_FUZZ_CHECK(whole.contentBytes <= body.size());
  MX_FUZZ_CHECK(whole.parts <= 8);
  (void)mx::http::core::parsePartHeaderBlock(body);
  return 0;
}
