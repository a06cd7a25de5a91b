#pragma once

// Compressed reply bodies for tests, made with zlib.

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace testpeer {

// windowBits as zlib takes them: 15 + 16 gzip, 15 zlib, -15 raw deflate.
inline std::string compress(std::string_view text, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::vector<char> out(deflateBound(&stream, text.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  std::string result(out.data(), stream.total_out);
  deflateEnd(&stream);
  return result;
}

inline std::string gzip(std::string_view text) { return compress(text, 15 + 16); }

}  // namespace testpeer
