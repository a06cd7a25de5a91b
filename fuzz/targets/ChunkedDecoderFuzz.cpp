// ChunkedBodyDecoder: the first byte sets the size of the pieces the rest arrives in; fed in
// pieces or whole, a body decodes alike.

#include "FuzzSupport.h"
#include "HttpBodyDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? 1 : data[0];
  std::string_view wire = mx::fuzz::textOf(data + 1, size - 1);

  ChunkedBodyDecoder whole;
  whole.feed(wire);
  ChunkedBodyDecoder pieces;
  while (!wire.empty() && pieces.state() == ChunkedBodyDecoder::State::NeedMore) {
    const size_t take = std::min(piece, wire.size());
    pieces.feed(wire.substr(0, take));
    wire.remove_prefix(take);
  }
  MX_FUZZ_CHECK(whole.state() == pieces.state());
  if (whole.state() == ChunkedBodyDecoder::State::Complete) {
    MX_FUZZ_CHECK(whole.body() == pieces.body());
  }
  MX_FUZZ_CHECK(whole.body().size() <= size);
  return 0;
}
