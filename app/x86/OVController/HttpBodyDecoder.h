#pragma once

// Reply bodies the raw form POST reads itself: the chunked transfer coding and the gzip and
// deflate content codings that its request advertises.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Largest body a reply may decode to: a small compressed reply must not exhaust memory.
inline constexpr size_t kMaxDecodedBodyBytes = 64u * 1024u * 1024u;

// Decodes a chunked body as it arrives, so the reader knows when the reply is complete.
class ChunkedBodyDecoder {
 public:
  enum class State { NeedMore, Complete, Malformed };

  // Consumes the next received bytes; bytes after the end of the body are ignored.
  State feed(std::string_view bytes);
  State state() const;
  const std::string& body() const { return decoded; }

 private:
  enum class Step { SizeLine, Data, DataEnd, Trailer, Done, Error };

  // Reads one CR LF (or bare LF) terminated line into `line`; false while it is incomplete.
  bool takeLine(std::string_view& bytes);
  void finishSizeLine();

  Step step = Step::SizeLine;
  std::string line;
  uint64_t remaining = 0;
  uint64_t trailerBytes = 0;
  std::string decoded;
};

// Most codings other than "identity" that one header value may list.
inline constexpr size_t kMaxContentCodings = 4;

// Undoes a Content-Encoding header value ("gzip", "x-gzip", "deflate", "identity", empty, or a
// comma list of them; empty and "identity" entries are skipped). Without a value `error` says
// why: an unknown coding, more than kMaxContentCodings real ones, or corrupt data.
std::optional<std::string> decodeContentEncoding(std::string_view encoding, std::string_view body,
                                                 std::string& error);
