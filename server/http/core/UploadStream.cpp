#include "UploadStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "OVLogging.h"

namespace mx::http::core {

// A spool file as the writer sees it; only writer jobs touch it until the upload is done.
struct UploadStream::Target {
  std::filesystem::path path;
  int fd = -1;
  bool failed = false;
};

// Bytes of the working buffer for one file, or a few bytes held back by the form reader.
struct UploadStream::Span {
  std::shared_ptr<Target> target;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string held;
};

struct UploadStream::Part {
  UploadPart part;
  std::shared_ptr<Target> target;  // Spool: until the file is deleted for its size
  std::uint64_t limit = 0;
};

// The parts between finish() and the result. Files not handed over in a result go with it.
struct UploadStream::Finishing {
  std::vector<Part> parts;
  UploadResult::Reader reader = UploadResult::Reader::Ok;
  ~Finishing() {
    for (auto& p : parts) {
      if (!p.target) continue;
      std::error_code ignored;
      std::filesystem::remove(p.target->path, ignored);
    }
  }
};

namespace {
void logFailure(const std::filesystem::path& path, const char* what) {
  OVLOG(4).metadata("path", path.string()).error(std::strerror(errno)).message(what);
}

void closeFile(int& fd, bool& failed, const std::filesystem::path& path) {
  if (fd < 0) return;
  if (::close(fd) != 0) {
    failed = true;
    logFailure(path, "Spool file close failed");
  }
  fd = -1;
}
}  // namespace

UploadStream::UploadStream(const BodyPolicy& policy, const UploadLimits& limits,
                           std::string_view contentType, const std::filesystem::path& rawSpoolPath,
                           SpoolWriter& writer, Post toIo, std::function<void()> bufferFreed)
    : limits_(limits),
      writer_(writer),
      toIo_(std::move(toIo)),
      bufferFreed_(std::move(bufferFreed)) {
  if (policy.kind == BodyPolicy::Kind::SpoolRaw) {
    raw_ = true;
    Part part;
    part.part.header.contentType = std::string(contentType);
    part.limit = policy.exactLimit;
    parts_.push_back(std::move(part));
    startSpool(parts_.back(), rawSpoolPath, {});
    receiving_ = true;
  } else if (auto boundary = MultipartReader::formDataBoundary(contentType)) {
    reader_.emplace(*boundary, MultipartReader::Limits{limits.partHeaderBytes, limits.maxParts});
  }
}

UploadStream::~UploadStream() { abandon(); }

void UploadStream::queue(std::function<void()> job) {
  flush();
  writer_.submit(std::move(job));
}

std::shared_ptr<UploadStream::Buffer> UploadStream::freeBuffer() {
  for (auto& buffer : buffers_) {
    if (!buffer) {
      buffer = std::make_shared<Buffer>(limits_.bufferBytes);
      return buffer;
    }
    if (buffer->writesPending == 0 && buffer != working_) return buffer;
  }
  return nullptr;
}

UploadStream::Step UploadStream::consume(std::shared_ptr<Buffer> buffer, std::size_t size) {
  working_ = std::move(buffer);
  offset_ = 0;
  size_ = size;
  return run();
}

UploadStream::Step UploadStream::run() {
  if (raw_) {
    data(std::string_view(working_->bytes.data(), size_));
    flush();
    working_.reset();
    return Step::NeedBytes;
  }
  if (!reader_) {  // not a form: the bytes are read and dropped
    working_.reset();
    return Step::NeedBytes;
  }
  std::string_view input(working_->bytes.data() + offset_, size_ - offset_);
  while (true) {
    auto event = reader_->next(input);
    offset_ = size_ - input.size();
    switch (event.kind) {
      case MultipartReader::Event::NeedMore:
        flush();
        working_.reset();
        return Step::NeedBytes;
      case MultipartReader::Event::PartHeader: {
        endPart();
        Part part;
        part.part.header = reader_->header();
        parts_.push_back(std::move(part));
        flush();
        return Step::NeedDecision;
      }
      case MultipartReader::Event::Data:
        data(event.data);
        break;
      case MultipartReader::Event::PartEnd:
      case MultipartReader::Event::End:
      case MultipartReader::Event::Error:
        endPart();
        break;
    }
  }
}

const PartHeader& UploadStream::pendingHeader() const { return parts_.back().part.header; }

std::vector<PartHeader> UploadStream::earlierHeaders() const {
  std::vector<PartHeader> headers;
  for (std::size_t i = 0; i + 1 < parts_.size(); ++i) headers.push_back(parts_[i].part.header);
  return headers;
}

UploadStream::Step UploadStream::resume(const PartDecision& decision) {
  Part& part = parts_.back();
  part.part.kind = decision.kind;
  if (decision.kind == PartDecision::KeepText) {
    part.limit = std::min<std::uint64_t>(decision.maxBytes, limits_.textPartBytes);
  } else if (decision.kind == PartDecision::Spool) {
    part.limit = decision.maxBytes;
    startSpool(part, decision.path, decision.onOpened);
  }
  receiving_ = true;
  return run();
}

void UploadStream::startSpool(Part& part, const std::filesystem::path& path,
                              std::function<void(bool)> onOpened) {
  part.part.kind = PartDecision::Spool;
  if (path.empty()) {
    part.part.writeFailed = true;
    return;
  }
  part.target = std::make_shared<Target>();
  part.target->path = path;
  queue([target = part.target, onOpened = std::move(onOpened)] {
    // A new file only: a name that exists, or a symlink planted there, is never written through.
    target->fd =
        ::open(target->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target->fd < 0) {
      target->failed = true;
      logFailure(target->path, "Spool file cannot be opened");
    }
    if (onOpened) onOpened(target->fd >= 0);
  });
}

void UploadStream::data(std::string_view bytes) {
  if (!receiving_ || parts_.empty() || bytes.empty()) return;
  UploadPart& part = parts_.back().part;
  std::uint64_t limit = parts_.back().limit;
  if (part.tooLarge) return;
  if (part.kind == PartDecision::KeepText) {
    if (part.bytes + bytes.size() > limit) {
      part.tooLarge = true;
      part.bytes = 0;
      std::string().swap(part.text);
      return;
    }
    part.text.append(bytes);
    part.bytes += bytes.size();
    return;
  }
  if (part.kind != PartDecision::Spool || !parts_.back().target) return;
  // The limit is checked before the write, so no more than `limit` bytes reach the disk.
  if (part.bytes + bytes.size() > limit) {
    part.tooLarge = true;
    part.bytes = 0;
    discard(parts_.back());
    return;
  }
  part.bytes += bytes.size();
  const auto& target = parts_.back().target;
  const char* base = working_->bytes.data();
  std::less<const char*> before;
  bool inBuffer = !before(bytes.data(), base) && !before(base + size_, bytes.data() + bytes.size());
  if (!inBuffer) {
    spans_.push_back(Span{target, 0, bytes.size(), std::string(bytes)});
    return;
  }
  std::size_t offset = static_cast<std::size_t>(bytes.data() - base);
  if (!spans_.empty() && spans_.back().target == target && spans_.back().held.empty() &&
      spans_.back().offset + spans_.back().length == offset) {
    spans_.back().length += bytes.size();
  } else {
    spans_.push_back(Span{target, offset, bytes.size(), {}});
  }
}

void UploadStream::endPart() {
  if (!receiving_) return;
  receiving_ = false;
  if (parts_.empty() || !parts_.back().target) return;
  queue([target = parts_.back().target] { closeFile(target->fd, target->failed, target->path); });
}

void UploadStream::discard(Part& part) {
  queue([target = part.target] {
    closeFile(target->fd, target->failed, target->path);
    std::error_code ignored;
    std::filesystem::remove(target->path, ignored);
  });
  part.target.reset();
}

void UploadStream::flush() {
  if (spans_.empty()) return;
  ++working_->writesPending;
  writer_.submit([spans = std::move(spans_), buffer = working_, toIo = toIo_,
                  freed = bufferFreed_] {
    for (const Span& span : spans) {
      Target& target = *span.target;
      if (target.failed || target.fd < 0) continue;
      const char* from = span.held.empty() ? buffer->bytes.data() + span.offset : span.held.data();
      std::size_t left = span.length;
      while (left > 0) {
        ssize_t n = ::write(target.fd, from, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          target.failed = true;
          logFailure(target.path, "Spool file write failed");
          closeFile(target.fd, target.failed, target.path);
          break;
        }
        from += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    toIo([buffer, freed] {
      if (--buffer->writesPending == 0 && freed) freed();
    });
  });
  spans_.clear();
}

void UploadStream::finish(Done done) {
  if (over_) return;
  endPart();
  flush();
  over_ = true;
  auto finishing = std::make_shared<Finishing>();
  if (!raw_)
    finishing->reader = !reader_              ? UploadResult::Reader::NotMultipart
                        : reader_->complete() ? UploadResult::Reader::Ok
                                              : UploadResult::Reader::Malformed;
  finishing->parts = std::move(parts_);
  parts_.clear();
  working_.reset();
  // Queued after every write and close of this upload, so the files are complete.
  writer_.submit([finishing, toIo = toIo_, done = std::move(done)] {
    toIo([finishing, done] {
      auto result = std::make_shared<UploadResult>();
      result->reader = finishing->reader;
      for (Part& p : finishing->parts) {
        if (p.target) {
          p.part.writeFailed = p.part.writeFailed || p.target->failed;
          p.part.file = SpoolFile(p.target->path);
          p.target.reset();
        }
        result->parts.push_back(std::move(p.part));
      }
      done(std::move(result));
    });
  });
}

void UploadStream::abandon() {
  if (over_) return;
  over_ = true;
  spans_.clear();
  for (Part& part : parts_)
    if (part.target) discard(part);
  parts_.clear();
  working_.reset();
}

}  // namespace mx::http::core
