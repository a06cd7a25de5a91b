#pragma once

// A "multipart/form-data" body read piece by piece as it arrives: part headers, content and
// the end of each part come out as events, so a caller can stop at a part header (to decide
// what to do with the part) and go on with the rest of the same bytes later.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Upload.h"

namespace mx::http::core {

class MultipartReader {
 public:
  struct Limits {
    std::size_t headerBytes = 8 * 1024;  // one part's header block
    std::size_t maxParts = 32;
  };

  struct Event {
    enum Kind {
      NeedMore,    // every input byte is used
      PartHeader,  // header() holds the new part's header
      Data,        // `data`: content of the current part (valid until the next call)
      PartEnd,     // the current part is complete
      End,         // the closing delimiter; anything after it is ignored
      Error,       // the body is not a well-formed form; later input is ignored
    };
    Kind kind = NeedMore;
    std::string_view data;
  };

  // The boundary of a "multipart/form-data" Content-Type, or nothing: another type, or no
  // boundary, or one that is not 1 to 70 of the characters a boundary may hold.
  static std::optional<std::string> formDataBoundary(std::string_view contentType);

  MultipartReader(std::string_view boundary, Limits limits);

  // Reads from the front of `input`, drops what it used, and returns the next event.
  Event next(std::string_view& input);
  // The body has ended: true when the closing delimiter was read.
  bool complete() const { return state_ == State::Epilogue; }
  bool failed() const { return state_ == State::Failed; }
  const core::PartHeader& header() const { return header_; }

 private:
  enum class State {
    Preamble,
    AfterDelimiter,
    AfterDash,
    Padding,
    ExpectLineFeed,
    Headers,
    Body,
    Epilogue,
    Failed
  };
  Event scan(std::string_view& input, bool keep);
  Event readHeaders(std::string_view& input);
  Event fail();

  std::string delimiter_;  // CRLF "--" boundary
  Limits limits_;
  State state_ = State::Preamble;
  std::size_t matched_ = 0;  // bytes of the delimiter matched so far, held back from Data
  std::size_t padding_ = 0;
  bool delimiterSeen_ = false;  // a Data event went out first; PartEnd is next
  std::size_t parts_ = 0;
  std::string headerBlock_;
  core::PartHeader header_;
};

// One part's header block (lines without the final empty one); nothing when malformed or
// without a "form-data" Content-Disposition.
std::optional<PartHeader> parsePartHeaderBlock(std::string_view block);

}  // namespace mx::http::core
