#pragma once

// One streamed request body on its way to disk. The I/O thread reads into at most two
// buffers per upload, hands them here, and reads on only while one of them is free; file
// opens, writes and closes run on the spool writer, in order. At the end the parts become
// an UploadResult for the route's handler. Everything here runs on the I/O thread except
// the writer jobs.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MultipartReader.h"
#include "Router.h"
#include "SpoolWriter.h"
#include "Upload.h"

namespace mx::http::core {

class UploadStream {
 public:
  // Runs a closure on the I/O thread.
  using Post = std::function<void(std::function<void()>)>;
  using Done = std::function<void(std::shared_ptr<UploadResult>)>;
  struct Buffer {
    explicit Buffer(std::size_t size) : bytes(size) {}
    std::vector<char> bytes;
    int writesPending = 0;  // I/O thread
  };
  enum class Step { NeedBytes, NeedDecision };

  // `bufferFreed` runs on the I/O thread when a buffer's writes are done.
  UploadStream(const BodyPolicy& policy, const UploadLimits& limits, std::string_view contentType,
               const std::filesystem::path& rawSpoolPath, SpoolWriter& writer, Post toIo,
               std::function<void()> bufferFreed);
  ~UploadStream();
  UploadStream(const UploadStream&) = delete;
  UploadStream& operator=(const UploadStream&) = delete;

  // A buffer to read into, or null while both wait for the writer.
  std::shared_ptr<Buffer> freeBuffer();
  // The first `size` bytes of `buffer` are the next body bytes. NeedDecision: a part header
  // came (pendingHeader()); call resume() with its decision to go on with the same bytes.
  Step consume(std::shared_ptr<Buffer> buffer, std::size_t size);
  Step resume(const PartDecision& decision);
  const PartHeader& pendingHeader() const;
  std::vector<PartHeader> earlierHeaders() const;

  // Every body byte was consumed: closes the files and, once the writer is through with
  // them, calls `done` on the I/O thread.
  void finish(Done done);
  // The body broke off: every file of this upload is deleted.
  void abandon();

 private:
  struct Target;
  struct Span;
  struct Part;
  struct Finishing;
  Step run();
  void data(std::string_view bytes);
  void startSpool(Part& part, const std::filesystem::path& path,
                  std::function<void(bool)> onOpened);
  void endPart();
  void discard(Part& part);
  void flush();
  void queue(std::function<void()> job);

  UploadLimits limits_;
  SpoolWriter& writer_;
  Post toIo_;
  std::function<void()> bufferFreed_;
  bool raw_ = false;
  std::optional<MultipartReader> reader_;
  std::vector<Part> parts_;
  bool receiving_ = false;  // the last part takes content
  bool over_ = false;       // finished or abandoned
  std::shared_ptr<Buffer> buffers_[2];
  std::shared_ptr<Buffer> working_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  std::vector<Span> spans_;  // writes of the working buffer, not yet queued
};

}  // namespace mx::http::core
