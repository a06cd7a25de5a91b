#include "HttpCore.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "OVLogging.h"
#include "PathText.h"
#include "SpoolWriter.h"
#include "UploadStream.h"

namespace mx::http::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Beast reads no more than the read buffer's free room (at least 512 bytes), and header
// reads leave it small: bodies are read through a larger one, given back afterwards.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// Files up to this size are sent from memory: one read instead of the file body's seek,
// size and reads.
constexpr std::uint64_t kInlineFileBytes = 64 * 1024;
constexpr rlim_t kSpareDescriptors = 64;  // files, spool files and the store beside sockets

std::string toStd(beast::string_view s) { return std::string(s.data(), s.size()); }

std::string peerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = ep.address().to_string();
  if (ep.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(ep.port());
}

std::vector<std::string> hostAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[NI_MAXHOST];
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(it->ifa_addr, len, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0) {
      std::string address(text);
      if (address.find('%') != std::string::npos) continue;  // link-local with a zone
      out.push_back(address);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string peerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

RefusalCause bodyTooLarge(std::uint64_t cap) {
  return {"payload_too_large",
          "Request body exceeds the limit of " + std::to_string(cap) + " bytes"};
}

// A parser error on the body is the client's malformed request (400); the others are a
// connection that ended or stalled.
std::optional<RefusalCause> malformedBody(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category())
    return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::need_more || ec == bhttp::error::need_buffer ||
      ec == bhttp::error::body_limit)
    return std::nullopt;
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
    return RefusalCause{"bad_request", "Request body has an invalid chunk size"};
  return RefusalCause{"bad_request", "Request body is malformed"};
}

// Warnings that outside traffic can repeat: one per period, and the next one tells how many
// were left out (I/O thread only).
class WarningThrottle {
 public:
  // The number suppressed since the last one when this one may be written; else nothing.
  std::optional<std::size_t> pass() {
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_ < kPeriod) {
      ++suppressed_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    return std::exchange(suppressed_, 0);
  }
  static std::string text(std::string_view message, std::size_t suppressed) {
    if (suppressed == 0) return std::string(message);
    return std::string(message) + " (" + std::to_string(suppressed) +
           " similar warnings suppressed)";
  }

 private:
  static constexpr std::chrono::seconds kPeriod{10};
  bool written_ = false;
  std::chrono::steady_clock::time_point last_;
  std::size_t suppressed_ = 0;
};

struct CodedRefusal {
  unsigned status;
  RefusalCause cause;
};

// RFC 9112 6.1 and 6.3: "chunked" must be the last transfer coding (and given once); no
// other coding is decoded here, so one is 501.
std::optional<CodedRefusal> transferCodingRefusal(const Request& request) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : request.headers.fields()) {
    if (!equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    std::size_t pos = 0;
    while (pos <= value.size()) {
      std::size_t end = value.find(',', pos);
      if (end == std::string::npos) end = value.size();
      std::string token = value.substr(pos, end - pos);
      token = token.substr(0, token.find(';'));
      auto first = token.find_first_not_of(" \t");
      auto last = token.find_last_not_of(" \t");
      if (first != std::string::npos) {
        token = token.substr(first, last - first + 1);
        for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        codings.push_back(std::move(token));
      }
      pos = end + 1;
    }
  }
  if (codings.empty()) return std::nullopt;
  const auto chunked = std::count(codings.begin(), codings.end(), "chunked");
  if (codings.back() != "chunked" || chunked != 1)
    return CodedRefusal{400, {"bad_request", "Transfer-Encoding must end with chunked"}};
  if (codings.size() > 1)
    return CodedRefusal{
        501, {"not_implemented", "Transfer codings other than chunked are not supported"}};
  return std::nullopt;
}

Response accessRefusal(unsigned status, std::string_view code, std::string_view message) {
  return Response::json(status, std::string("{\"code\":\"") + std::string(code) +
                                    "\",\"message\":\"" + std::string(message) + "\"}");
}

// The IMF-fixdate of RFC 9110, made again only when the second changes (I/O thread only).
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t madeFor = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != madeFor) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    text = buffer;
    madeFor = now;
  }
  return text;
}

// Reads a small file whole and closes it; false when the read fails or comes up short.
bool readWholeFile(OpenFile& file, std::string& out) {
  out.resize(file.size);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(file.fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(file.fd);
  file.fd = -1;
  return done == out.size();
}

// Every connection is a descriptor: raise the soft limit to the hard one so that the
// connection cap, not the descriptor limit, is what refuses.
void raiseOpenFileLimit(std::size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < connections + kSpareDescriptors)
    OVLOG(3)
        .metadata("limit", static_cast<std::uint64_t>(limit.rlim_cur))
        .metadata("connections", connections)
        .message("Open-file limit is below the HTTP connection cap");
}
}  // namespace

class Session;
class WsStream;

struct HttpCore::Impl : std::enable_shared_from_this<HttpCore::Impl> {
  Impl(ServerLimits l, AccessPolicy a)
      : limits(l),
        access(std::move(a)),
        acceptor(ioContext),
        acceptRetry(ioContext),
        quitDeadline(ioContext),
        signals(ioContext),
        lagTimer(ioContext),
        timers(handlerContext),
        workers(l.workerThreads, l.workerQueue) {}

  ServerLimits limits;
  AccessPolicy access;
  Router router;
  std::unique_ptr<StaticFiles> statics;
  ErrorHandler errorHandler;
  std::vector<PreRoutingAdvice> preRouting;
  std::vector<PostHandlingAdvice> postHandling;
  std::vector<PreSendingObserver> preSending;
  std::function<void()> onSignal;
  std::optional<WsEndpoint> ws;

  std::atomic<bool> quitting{false};
  std::atomic<bool> stopped{false};
  std::size_t liveSessions = 0;   // I/O thread, HTTP and WebSocket
  std::size_t wsSessions = 0;     // I/O thread
  bool acceptPaused = false;      // I/O thread
  std::shared_ptr<Session> held;  // accepted past the cap, started when a connection ends
  // Connections not upgraded, per source address (I/O thread).
  std::unordered_map<std::string, std::size_t> addressConnections;
  WarningThrottle slotWarnings;     // connections closed or refused for want of slots
  WarningThrottle wsCloseWarnings;  // WebSocket sessions closed for their send queue

  // Declared before the contexts: sessions destroyed with the I/O context still reach it.
  SpoolWriter spool;
  asio::io_context ioContext;
  asio::io_context handlerContext;  // declared after ioContext: goes first
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  asio::steady_timer quitDeadline;
  asio::signal_set signals;
  asio::steady_timer lagTimer;
  std::chrono::milliseconds lagPeriod{0};
  std::function<void(std::chrono::microseconds)> lagReport;
  Timers timers;
  WorkerPool workers;
  std::thread ioThread;
  std::list<std::weak_ptr<Session>> sessions;    // I/O thread only
  std::list<std::weak_ptr<WsStream>> wsStreams;  // I/O thread only

  Response makeError(unsigned status, const Request& request, const RefusalCause& cause = {}) {
    if (errorHandler) {
      try {
        return errorHandler(status, request, cause);
      } catch (const std::exception& e) {
        OVLOG(4).error(e.what()).message("HTTP error handler failed");
      }
    }
    return Response(status);
  }

  void postToIo(std::function<void()> fn) { asio::post(ioContext, std::move(fn)); }
  void accept();
  // Closes the oldest idle connection (of `address` when given) other than `keep`: first one
  // that never sent a byte, else one waiting between requests. False when there is none.
  bool evictIdle(const std::string* address, const Session* keep);
  bool hasIdle() const;
  void warnSlots(std::string_view message, const std::string& address);
  void armSignals();
  void armLagProbe();
  void sessionEnded();
  void closeSessions(bool idleOnly);
  void closeWebSockets(bool force);
  void beginQuit();
  void stopHandlerLoop() {
    asio::post(handlerContext, [this] { handlerContext.stop(); });
  }
};

class WsStream;

// What the handler side holds of a connection. It does not keep the stream alive, so a
// connection kept past the listener's end owns no I/O object of a gone I/O context.
class WsHandle : public WsConnection {
 public:
  WsHandle(std::weak_ptr<WsStream> stream, std::shared_ptr<Request> request)
      : stream_(std::move(stream)), request_(std::move(request)) {}
  void send(std::string text) override;
  void sendShared(std::shared_ptr<const std::string> frame, std::string coalesceKey) override;
  bool isOpen() const override;
  void close(unsigned short code, std::string reason) override;
  const Request& upgradeRequest() const override { return *request_; }
  std::shared_ptr<WsStream> stream() const { return stream_.lock(); }

 private:
  std::weak_ptr<WsStream> stream_;
  std::shared_ptr<Request> request_;
};

// One upgraded connection. Everything but sendShared, close and isOpen runs on the I/O
// thread; those post there, so the stream is touched by one thread only.
class WsStream : public std::enable_shared_from_this<WsStream> {
 public:
  WsStream(HttpCore::Impl& core, beast::tcp_stream&& stream, std::shared_ptr<Request> request)
      : core_(core),
        life_(core.weak_from_this()),
        ws_(std::move(stream)),
        request_(std::move(request)),
        forceClose_(ws_.get_executor()) {
    ++core_.liveSessions;
    ++core_.wsSessions;
  }

  void start(bhttp::request<bhttp::empty_body> upgrade) {
    const auto& limits = core_.limits.ws;
    // Beast's own time-outs (handshake, idle with pings) replace the TCP stream's.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(limits.messageBytes);
    // One frame per message: Beast would otherwise cut a large push into 4 KiB frames.
    ws_.auto_fragment(false);
    upgrade_.emplace(std::move(upgrade));
    handle_ = std::make_shared<WsHandle>(weak_from_this(), request_);
    ws_.async_accept(*upgrade_, [self = shared_from_this()](beast::error_code ec) {
      self->upgrade_.reset();
      if (ec || self->closing_) return self->end();
      self->opened_ = true;
      self->open_ = true;
      asio::post(self->core_.handlerContext, [&impl = self->core_, self] {
        try {
          if (impl.ws->onOpen) impl.ws->onOpen(*self->request_, self->handle_);
        } catch (const std::exception& e) {
          OVLOG(4).error(e.what()).message("WebSocket open handler failed");
        }
      });
      self->readNext();
    });
  }

  void sendShared(std::shared_ptr<const std::string> frame, std::string coalesceKey) {
    if (!open_ || !frame) return;
    auto core = life_.lock();
    if (!core || core->stopped) return;
    core->postToIo([self = shared_from_this(), frame = std::move(frame),
                    key = std::move(coalesceKey)]() mutable {
      self->enqueue(std::move(frame), std::move(key));
    });
  }

  bool isOpen() const { return open_; }
  std::weak_ptr<HttpCore::Impl> life() const { return life_; }
  // I/O thread.
  void enqueueShared(std::shared_ptr<const std::string> frame, std::string key) {
    enqueue(std::move(frame), std::move(key));
  }

  void close(unsigned short code, std::string reason) {
    auto core = life_.lock();
    if (!core || core->stopped) return;
    core->postToIo([self = shared_from_this(), code, reason = std::move(reason)] {
      self->beginClose(code, reason);
    });
  }

  // I/O thread: at quit, or when the listener goes away.
  void beginClose(unsigned short code, std::string_view reason) {
    if (closing_ || ended_) return;
    closing_ = true;
    open_ = false;
    dropUnsent();
    closeReason_.code = code;
    closeReason_.reason.assign(reason.data(),
                               std::min(reason.size(), closeReason_.reason.max_size()));
    // A peer that neither reads nor answers the close is cut off.
    forceClose_.expires_after(core_.limits.ws.closeGrace);
    forceClose_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->end();
    });
    if (upgrade_) return;  // the handshake's completion ends the stream
    if (!writing_) startCloseHandshake();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    open_ = false;
    forceClose_.cancel();
    queue_.clear();
    keyed_.clear();
    queuedBytes_ = 0;
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    if (opened_) {
      asio::post(core_.handlerContext, [&impl = core_, self = shared_from_this()] {
        try {
          if (impl.ws->onClose) impl.ws->onClose(self->handle_);
        } catch (const std::exception& e) {
          OVLOG(4).error(e.what()).message("WebSocket close handler failed");
        }
      });
    }
    --core_.wsSessions;
    core_.sessionEnded();
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> frame;
    std::string key;
    std::uint64_t sequence = 0;
  };

  void readNext() {
    if (reading_ || ended_) return;
    const auto& limits = core_.limits.ws;
    // The handler thread is behind with this client: let TCP hold it back.
    if (pendingFrames_ >= limits.pendingFrames || pendingBytes_ >= limits.pendingBytes) return;
    reading_ = true;
    ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    reading_ = false;
    if (ec) return end();
    if (!ws_.got_text()) {  // binary frames are not part of the protocol
      readBuffer_.consume(readBuffer_.size());
      return readNext();
    }
    std::string text = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.consume(readBuffer_.size());
    if (readBuffer_.capacity() > kBodyReadBytes) readBuffer_.shrink_to_fit();
    std::size_t size = text.size();
    ++pendingFrames_;
    pendingBytes_ += size;
    asio::post(core_.handlerContext,
               [&impl = core_, self = shared_from_this(), text = std::move(text), size]() mutable {
                 try {
                   if (impl.ws->onText) impl.ws->onText(self->handle_, std::move(text));
                 } catch (const std::exception& e) {
                   OVLOG(4).error(e.what()).message("WebSocket message handler failed");
                 }
                 impl.postToIo([self, size] { self->served(size); });
               });
    readNext();
  }

  void served(std::size_t size) {
    --pendingFrames_;
    pendingBytes_ -= size;
    readNext();
  }

  void enqueue(std::shared_ptr<const std::string> frame, std::string key) {
    if (!opened_ || closing_ || ended_) return;
    if (stalled()) return;
    if (!key.empty()) {
      if (auto it = keyed_.find(key); it != keyed_.end()) {
        std::uint64_t index = it->second - frontSequence_;
        bool inFlight = writing_ && index == 0;
        if (index < queue_.size() && !inFlight) {
          queuedBytes_ -= queue_[index].frame->size();
          queuedBytes_ += frame->size();
          queue_[index].frame = std::move(frame);
          return checkQueue();
        }
      }
    }
    queuedBytes_ += frame->size();
    std::uint64_t sequence = frontSequence_ + queue_.size();
    if (!key.empty()) keyed_[key] = sequence;
    queue_.push_back(Outgoing{std::move(frame), std::move(key), sequence});
    checkQueue();
    writeNext();
  }

  void checkQueue() {
    if (queuedBytes_ <= core_.limits.ws.sendQueueBytes) return;
    closeForQueue("WebSocket send queue full; closing the connection", kWsSendQueueFullReason);
  }

  // 1008 for a peer whose queue the server will not keep; the warnings are rate-limited.
  void closeForQueue(std::string_view warning, std::string_view reason) {
    if (auto suppressed = core_.wsCloseWarnings.pass())
      OVLOG(3)
          .metadata("peer", request_->peer)
          .metadata("queued_bytes", queuedBytes_)
          .message(WarningThrottle::text(warning, *suppressed));
    beginClose(kWsClosePolicy, reason);
  }

  // A push that finds the front frame unwritten for too long: the peer reads nothing.
  bool stalled() {
    const auto now = std::chrono::steady_clock::now();
    if (queue_.empty()) {
      lastProgress_ = now;
      return false;
    }
    if (now - lastProgress_ <= core_.limits.ws.sendStall) return false;
    closeForQueue("WebSocket send queue stalled; closing the connection",
                  kWsSendQueueStalledReason);
    return true;
  }

  void popFront() {
    auto& front = queue_.front();
    queuedBytes_ -= front.frame->size();
    if (!front.key.empty()) {
      auto it = keyed_.find(front.key);
      if (it != keyed_.end() && it->second == front.sequence) keyed_.erase(it);
    }
    queue_.pop_front();
    ++frontSequence_;
  }

  // Keeps only a frame that is being written.
  void dropUnsent() {
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queuedBytes_ -= queue_.back().frame->size();
      queue_.pop_back();
    }
    keyed_.clear();
  }

  void writeNext() {
    if (writing_ || queue_.empty() || closing_ || ended_) return;
    writing_ = true;
    ws_.text(true);
    auto frame = queue_.front().frame;
    ws_.async_write(asio::buffer(*frame),
                    [self = shared_from_this(), frame](beast::error_code ec, std::size_t) {
                      self->onWritten(ec);
                    });
  }

  void onWritten(beast::error_code ec) {
    writing_ = false;
    if (ended_) return;
    if (!queue_.empty()) popFront();
    if (ec) return end();
    lastProgress_ = std::chrono::steady_clock::now();
    if (closing_) return startCloseHandshake();
    writeNext();
  }

  void startCloseHandshake() {
    ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {
      // A pending read ends the stream; without one (reading paused) end it here.
      if (!self->reading_) self->end();
    });
  }

  HttpCore::Impl& core_;
  std::weak_ptr<HttpCore::Impl> life_;
  websocket::stream<beast::tcp_stream, false> ws_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<WsHandle> handle_;
  std::optional<bhttp::request<bhttp::empty_body>> upgrade_;
  asio::steady_timer forceClose_;
  beast::flat_buffer readBuffer_;
  std::atomic<bool> open_{false};
  bool opened_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool reading_ = false;
  bool writing_ = false;
  std::size_t pendingFrames_ = 0;
  std::uint64_t pendingBytes_ = 0;
  std::deque<Outgoing> queue_;
  std::uint64_t frontSequence_ = 0;
  std::uint64_t queuedBytes_ = 0;
  std::chrono::steady_clock::time_point lastProgress_;    // last write done, or queue filled
  std::unordered_map<std::string, std::uint64_t> keyed_;  // key -> sequence of its unsent frame
  websocket::close_reason closeReason_;
};

void WsHandle::send(std::string text) {
  sendShared(std::make_shared<const std::string>(std::move(text)), {});
}
void WsHandle::sendShared(std::shared_ptr<const std::string> frame, std::string coalesceKey) {
  if (auto stream = stream_.lock()) stream->sendShared(std::move(frame), std::move(coalesceKey));
}
bool WsHandle::isOpen() const {
  auto stream = stream_.lock();
  return stream && stream->isOpen();
}
void WsHandle::close(unsigned short code, std::string reason) {
  if (auto stream = stream_.lock()) stream->close(code, std::move(reason));
}

namespace {
// Recipients served per I/O-thread turn of a fan-out: each initiates a socket write.
constexpr std::size_t kFanoutChunk = 16;

struct Fanout {
  std::vector<std::shared_ptr<WsStream>> streams;
  std::shared_ptr<const std::string> frame;
  std::string key;
  std::size_t next = 0;
};

void continueFanout(HttpCore::Impl& core, const std::shared_ptr<Fanout>& fanout) {
  std::size_t end = std::min(fanout->streams.size(), fanout->next + kFanoutChunk);
  for (; fanout->next < end; ++fanout->next)
    fanout->streams[fanout->next]->enqueueShared(fanout->frame, fanout->key);
  // Posted behind whatever became ready meanwhile, timers included.
  if (fanout->next < fanout->streams.size())
    core.postToIo([&core, fanout] { continueFanout(core, fanout); });
}
}  // namespace

void sendSharedToAll(const std::vector<std::shared_ptr<WsConnection>>& connections,
                     const std::shared_ptr<const std::string>& frame,
                     const std::string& coalesceKey) {
  if (!frame) return;
  auto fanout = std::make_shared<Fanout>();
  fanout->frame = frame;
  fanout->key = coalesceKey;
  std::shared_ptr<HttpCore::Impl> core;
  for (const auto& connection : connections) {
    auto* handle = dynamic_cast<WsHandle*>(connection.get());
    auto stream = handle ? handle->stream() : nullptr;
    auto life = stream ? stream->life().lock() : nullptr;
    // Connections of another listener, or not of a listener at all, go one by one.
    if (!life || (core && life != core)) {
      if (connection) connection->sendShared(frame, coalesceKey);
      continue;
    }
    if (!stream->isOpen()) continue;
    core = std::move(life);
    fanout->streams.push_back(std::move(stream));
  }
  if (!core || core->stopped || fanout->streams.empty()) return;
  auto& impl = *core;
  impl.postToIo([&impl, fanout] { continueFanout(impl, fanout); });
}

// One connection: reads one request at a time, answers it, then reads the next.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpCore::Impl& core, tcp::socket socket)
      : core_(core),
        stream_(std::move(socket)),
        peer_(peerText(stream_.socket())),
        address_(peerAddress(stream_.socket())) {
    ++core_.liveSessions;
  }
  ~Session() {
    releaseAddress();
    core_.sessionEnded();
  }

  void start() { readHeader(); }
  // Waiting for a request: at quit such a connection closes at once.
  bool idle() const { return idle_; }
  // A byte of the next request arrived: the parser took a whole line, or part of one waits.
  bool readAny() const {
    return buffer_.size() > 0 || (headerParser_ && headerParser_->got_some());
  }
  // Candidates to close when the slots run out: connected and silent since, or waiting
  // between two requests with nothing of the next one read.
  bool neverSentAByte() const { return served_ == 0 && waitingBetweenRequests(); }
  bool waitingBetweenRequests() const { return idle_ && !closed_ && !readAny(); }

  const std::string& address() const { return address_; }
  // Counted among its address's connections until it ends or becomes a WebSocket.
  void countAddress() {
    ++core_.addressConnections[address_];
    counted_ = true;
  }
  void releaseAddress() {
    if (!counted_) return;
    counted_ = false;
    auto it = core_.addressConnections.find(address_);
    if (it != core_.addressConnections.end() && --it->second == 0)
      core_.addressConnections.erase(it);
  }

  void close() {
    closed_ = true;
    abandonUpload();
    inFlight_.reset();
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // I/O thread: the answer to the current request.
  void finish(std::uint64_t generation, const std::shared_ptr<Request>& request,
              std::optional<Response> response, bool fromHandler) {
    if (closed_ || generation != generation_) return;
    auto keep = std::move(inFlight_);
    Response r;
    if (response) {
      r = std::move(*response);
    } else {
      OVLOG(4).metadata("path", request->path).message("HTTP handler sent no reply");
      r = core_.makeError(500, *request);
    }
    if (fromHandler) {
      for (auto& advice : core_.postHandling) {
        try {
          advice(*request, r);
        } catch (const std::exception& e) {
          OVLOG(4).error(e.what()).message("HTTP post-handling advice failed");
        }
      }
    }
    send(*request, std::move(r), false);
  }

 private:
  // What a streamed request keeps of its route while the body arrives.
  struct StreamedRoute {
    Handler handler;
    RouteOptions options;
  };

  void readHeader() {
    ++generation_;
    idle_ = true;
    bodyUnread_ = false;
    headerParser_.emplace();
    headerParser_->header_limit(static_cast<std::uint32_t>(core_.limits.headerBytes));
    // A number, never boost::none: that would refuse every Content-Length body. The caps are
    // compared after the gate and routing have had their say (onHeader), so none here.
    headerParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto timeout = core_.limits.headerTimeout;
    // Many connections open: a new one that is slow to say anything holds a slot for less.
    if (served_ == 0 && core_.liveSessions >= core_.limits.pressureConnections)
      timeout = std::min(timeout, core_.limits.pressureHeaderTimeout);
    stream_.expires_after(timeout);
    bhttp::async_read_header(
        stream_, buffer_, *headerParser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  std::shared_ptr<Request> requestFromHeader() {
    auto request = std::make_shared<Request>();
    const auto& msg = headerParser_->get();
    request->methodName = toStd(msg.method_string());
    request->method = methodFromText(request->methodName);
    request->target = toStd(msg.target());
    request->path = request->target;
    for (const auto& field : msg)
      request->headers.add(toStd(field.name_string()), toStd(field.value()));
    request->peer = peer_;
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    return request;
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset || closed_) {
        close();
        return;
      }
      Request partial;
      partial.peer = peer_;
      const bool header = ec == bhttp::error::header_limit;
      const unsigned status = header ? 431 : 400;
      const RefusalCause cause =
          header ? RefusalCause{"header_too_large", "Request header exceeds " +
                                                        std::to_string(core_.limits.headerBytes) +
                                                        " bytes"}
                 : RefusalCause{"bad_request", "Malformed HTTP request"};
      keepAlive_ = false;
      bodyUnread_ = true;
      send(partial, core_.makeError(status, partial, cause), true);
      return;
    }
    ++served_;
    auto request = requestFromHeader();
    bodyUnread_ = headerParser_->chunked() || headerParser_->content_length().value_or(0) > 0;

    if (request->target.size() > core_.limits.targetBytes)
      return refuse(*request, 414,
                    {"uri_too_long", "Request target exceeds " +
                                         std::to_string(core_.limits.targetBytes) + " bytes"});
    auto parts = parseRequestTarget(request->target);
    if (!parts)
      return refuse(*request, 400,
                    {"bad_path",
                     "Request path is not valid: empty, \".\" or \"..\" segments, an encoded "
                     "\"/\", a backslash or a NUL byte are refused"});
    request->path = std::move(parts->path);
    request->query = std::move(parts->query);

    if (request->headers.count("Host") != 1)
      return refuse(*request, 400, {"bad_request", "Request must carry exactly one Host header"});
    if (!core_.access.isAllowedHost(*request->headers.get("Host")))
      return refuse(*request, accessRefusal(421, "host_not_allowed", "Host not allowed"));
    if (auto origin = request->headers.get("Origin"); origin && isUnsafeMethod(request->method) &&
                                                      !core_.access.isServerOrigin(*origin) &&
                                                      !core_.access.isAllowedCrossOrigin(*origin))
      return refuse(*request, accessRefusal(403, "origin_not_allowed", "Origin not allowed"));
    if (auto coding = transferCodingRefusal(*request))
      return refuse(*request, coding->status, coding->cause);

    // A WebSocket endpoint takes its upgrade requests over here: Host is checked, the
    // connection and the parsed header are still this session's.
    if (core_.ws && request->method == Method::Get && request->path == core_.ws->path &&
        websocket::is_upgrade(headerParser_->get()))
      return upgrade(std::move(request));

    RouteMatch match = core_.router.match(request->method, request->path);
    if (!match.route && (request->method == Method::Get || request->method == Method::Head) &&
        core_.statics && core_.statics->covers(request->path)) {
      Response r = core_.statics->serve(request->path);
      if (r.status != 200) r = core_.makeError(r.status, *request);
      return send(*request, std::move(r), false);
    }

    std::uint64_t cap = match.route ? match.route->options.body.maxBytes : kDefaultWholeBodyLimit;
    cap = std::min(cap, core_.limits.anyBodyBytes);
    bodyCap_ = cap;
    request->params = std::move(match.params);
    // No route, or none for the method: the answer needs no body, so none is read.
    if (!match.route && bodyUnread_)
      return dispatchRefusal(std::move(request), false, match.pathKnown, 404, {});
    // Too large a body is refused where a handler would begin: the gate and routing answer
    // first, and not a byte of the body is read.
    if (auto length = headerParser_->content_length(); length && *length > cap)
      return dispatchRefusal(std::move(request), match.route != nullptr, match.pathKnown, 413,
                             bodyTooLarge(cap));

    if (match.route && match.route->options.body.streamed()) {
      auto route = std::make_shared<StreamedRoute>(
          StreamedRoute{match.route->handler, match.route->options});
      return dispatchStreamedHeader(std::move(request), std::move(route));
    }

    Handler handler = match.route ? match.route->handler : Handler{};
    bool pathKnown = match.pathKnown;
    if (!bodyUnread_) return dispatch(std::move(request), std::move(handler), pathKnown, true);
    continueIfAsked(*request, [self = shared_from_this(), request, handler, pathKnown] {
      self->readBody(request, handler, pathKnown);
    });
  }

  void upgrade(std::shared_ptr<Request> request) {
    // Browsers apply no CORS to WebSocket: any page could open it unless the Origin is ours.
    if (auto origin = request->headers.get("Origin"); origin &&
                                                      !core_.access.isServerOrigin(*origin) &&
                                                      !core_.access.isAllowedCrossOrigin(*origin))
      return refuse(*request, accessRefusal(403, "origin_not_allowed", "Origin not allowed"));
    if (core_.wsSessions >= core_.limits.ws.maxSessions || core_.quitting)
      return refuse(*request, 503, {"too_many_sessions", "Too many WebSocket sessions"});
    if (bodyUnread_)
      return refuse(*request, 400, {"bad_request", "A WebSocket upgrade carries no body"});
    releaseAddress();
    closed_ = true;  // the connection is the stream's now
    auto stream = std::make_shared<WsStream>(core_, std::move(stream_), std::move(request));
    core_.wsStreams.remove_if([](const auto& w) { return w.expired(); });
    core_.wsStreams.push_back(stream);
    stream->start(headerParser_->release());
  }

  // "Expect: 100-continue" is answered only once the body is wanted.
  void continueIfAsked(const Request& request, std::function<void()> next) {
    auto expect = request.headers.get("Expect");
    if (!expect || !equalsIgnoringCase(*expect, "100-continue")) return next();
    auto cont =
        std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
    stream_.expires_after(core_.limits.writeTimeout);
    bhttp::async_write(stream_, *cont,
                       [self = shared_from_this(), cont, next = std::move(next)](
                           beast::error_code ec, std::size_t) {
                         if (ec || self->closed_) return self->close();
                         next();
                       });
  }

  void readBody(std::shared_ptr<Request> request, Handler handler, bool pathKnown) {
    buffer_.reserve(kBodyReadBytes);
    bodyParser_.emplace(std::move(*headerParser_));
    // Covers chunked bodies; a Content-Length was compared above.
    bodyParser_->body_limit(bodyCap_);
    stream_.expires_after(core_.limits.bodyTimeout);
    bhttp::async_read(stream_, buffer_, *bodyParser_,
                      [self = shared_from_this(), request, handler = std::move(handler), pathKnown](
                          beast::error_code ec, std::size_t) mutable {
                        if (ec == bhttp::error::body_limit)
                          return self->dispatchRefusal(std::move(request), bool(handler), pathKnown,
                                                       413, bodyTooLarge(self->bodyCap_));
                        if (auto cause = malformedBody(ec))
                          return self->refuse(*request, 400, std::move(*cause));
                        if (ec) return self->close();
                        self->bodyUnread_ = false;
                        self->buffer_.shrink_to_fit();
                        request->body = self->bodyParser_->release().body();
                        self->dispatch(std::move(request), std::move(handler), pathKnown, true);
                      });
  }

  // The deliveries of a Reply: posted to the I/O thread, dropped when the connection or the
  // request is gone.
  Reply::Delivery deliverer(const std::shared_ptr<Request>& request, bool fromHandler) {
    std::weak_ptr<HttpCore::Impl> core = core_.weak_from_this();
    std::weak_ptr<Session> weak = weak_from_this();
    std::uint64_t generation = generation_;
    return [core, weak, generation, request, fromHandler](std::optional<Response> r) {
      auto c = core.lock();
      if (!c || c->stopped) return;
      c->postToIo([weak, generation, request, fromHandler,
                   r = std::make_shared<std::optional<Response>>(std::move(r))] {
        if (auto s = weak.lock()) s->finish(generation, request, std::move(*r), fromHandler);
      });
    };
  }

  // Handler thread: the pre-routing advices; an answer of theirs ends the request.
  static bool answeredByAdvices(HttpCore::Impl& impl, const std::shared_ptr<Request>& request,
                                const Reply::Delivery& layer) {
    try {
      for (auto& advice : impl.preRouting) {
        if (auto answer = advice(*request)) {
          layer(std::move(*answer));
          return true;
        }
      }
    } catch (const std::exception& e) {
      OVLOG(4).error(e.what()).metadata("path", request->path).message("HTTP advice failed");
      layer(impl.makeError(500, *request));
      return true;
    }
    return false;
  }

  static void callHandler(HttpCore::Impl& impl, const Handler& handler,
                          const std::shared_ptr<Request>& request, Reply::Delivery delivery) {
    Reply reply(std::move(delivery));
    try {
      handler(*request, reply);
    } catch (const std::exception& e) {
      OVLOG(4).error(e.what()).metadata("path", request->path).message("HTTP handler failed");
      if (!reply.sent()) reply(impl.makeError(500, *request));
    } catch (...) {
      OVLOG(4).metadata("path", request->path).message("HTTP handler failed");
      if (!reply.sent()) reply(impl.makeError(500, *request));
    }
  }

  // Handler thread: pre-routing advices (unless they ran at the header already), then the
  // 404/405 decision, then the handler.
  void dispatch(std::shared_ptr<Request> request, Handler handler, bool pathKnown,
                bool withAdvices) {
    inFlight_ = shared_from_this();  // nothing else holds the session while a handler works
    asio::post(core_.handlerContext,
               [&impl = core_, request, handler = std::move(handler), pathKnown, withAdvices,
                layer = deliverer(request, false), routeReply = deliverer(request, true)] {
                 if (withAdvices && answeredByAdvices(impl, request, layer)) return;
                 if (!handler) return layer(impl.makeError(pathKnown ? 405 : 404, *request));
                 callHandler(impl, handler, request, routeReply);
               });
  }

  // A refusal of the layer's own that comes where the handler would: the pre-routing advices
  // and the 404/405 decision first. The body stays unread, so the connection closes after.
  void dispatchRefusal(std::shared_ptr<Request> request, bool routed, bool pathKnown,
                       unsigned status, RefusalCause cause) {
    inFlight_ = shared_from_this();
    asio::post(core_.handlerContext, [&impl = core_, request, routed, pathKnown, status,
                                      cause = std::move(cause), layer = deliverer(request, false)] {
      if (answeredByAdvices(impl, request, layer)) return;
      if (!routed) return layer(impl.makeError(pathKnown ? 405 : 404, *request));
      layer(impl.makeError(status, *request, cause));
    });
  }

  // Streamed routes: advices and onHeader come before any body byte is read, so that their
  // answers (503, 415, 404) cost no upload.
  void dispatchStreamedHeader(std::shared_ptr<Request> request,
                              std::shared_ptr<StreamedRoute> route) {
    inFlight_ = shared_from_this();
    std::weak_ptr<Session> weak = weak_from_this();
    std::uint64_t generation = generation_;
    asio::post(core_.handlerContext, [&impl = core_, request, route, weak, generation,
                                      layer = deliverer(request, false),
                                      routeReply = deliverer(request, true)] {
      if (answeredByAdvices(impl, request, layer)) return;
      HeaderDecision decision;
      if (route->options.onHeader) {
        try {
          decision = route->options.onHeader(*request);
        } catch (const std::exception& e) {
          OVLOG(4).error(e.what()).metadata("path", request->path).message("HTTP handler failed");
          return routeReply(impl.makeError(500, *request));
        }
        if (decision.answer) return routeReply(std::move(decision.answer));
      }
      impl.postToIo([weak, generation, request, route, path = decision.rawSpoolPath] {
        if (auto s = weak.lock()) s->beginUpload(generation, request, route, path);
      });
    });
  }

  void beginUpload(std::uint64_t generation, std::shared_ptr<Request> request,
                   std::shared_ptr<StreamedRoute> route, const std::filesystem::path& rawPath) {
    if (closed_ || generation != generation_) return;
    std::weak_ptr<Session> weak = weak_from_this();
    auto& impl = core_;
    upload_ = std::make_unique<UploadStream>(
        route->options.body, core_.limits.upload, request->headers.get("Content-Type").value_or(""),
        rawPath, core_.spool, [&impl](std::function<void()> fn) { impl.postToIo(std::move(fn)); },
        [weak, generation] {
          if (auto s = weak.lock()) s->onBufferFreed(generation);
        });
    uploadRequest_ = std::move(request);
    uploadRoute_ = std::move(route);
    if (!bodyUnread_) return finishUpload();
    continueIfAsked(*uploadRequest_, [self = shared_from_this(), generation] {
      if (self->closed_ || generation != self->generation_) return;
      self->buffer_.reserve(kBodyReadBytes);
      self->streamParser_.emplace(std::move(*self->headerParser_));
      self->streamParser_->body_limit(self->bodyCap_);
      self->readChunk();
    });
  }

  void readChunk() {
    if (!chunk_) {
      chunk_ = upload_->freeBuffer();
      if (!chunk_) {
        waitingForBuffer_ = true;  // both buffers are with the writer
        return;
      }
      chunkFilled_ = 0;
    }
    auto& body = streamParser_->get().body();
    body.data = chunk_->bytes.data() + chunkFilled_;
    body.size = chunk_->bytes.size() - chunkFilled_;
    body.more = true;
    stream_.expires_after(core_.limits.bodyTimeout);
    bhttp::async_read_some(
        stream_, buffer_, *streamParser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onChunk(ec); });
  }

  void onChunk(beast::error_code ec) {
    if (closed_ || !upload_) return;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::body_limit) {
      abandonUpload();
      return refuse(*uploadRequest_, 413, bodyTooLarge(bodyCap_));
    }
    if (auto cause = malformedBody(ec)) {
      abandonUpload();
      return refuse(*uploadRequest_, 400, std::move(*cause));
    }
    if (ec) return close();  // broken off: the client is gone, and so are its files
    chunkFilled_ = chunk_->bytes.size() - streamParser_->get().body().size;
    bool done = streamParser_->is_done();
    if (!done && chunkFilled_ < chunk_->bytes.size()) return readChunk();
    if (done) {
      bodyUnread_ = false;
      buffer_.shrink_to_fit();
    }
    auto buffer = std::move(chunk_);
    chunk_.reset();
    afterStep(upload_->consume(std::move(buffer), chunkFilled_));
  }

  void afterStep(UploadStream::Step step) {
    if (step == UploadStream::Step::NeedDecision) return askForDecision();
    if (!bodyUnread_) return finishUpload();
    readChunk();
  }

  // Handler thread: what to do with the part whose header just came.
  void askForDecision() {
    std::weak_ptr<Session> weak = weak_from_this();
    asio::post(core_.handlerContext, [&impl = core_, weak, generation = generation_,
                                      request = uploadRequest_, route = uploadRoute_,
                                      header = upload_->pendingHeader(),
                                      earlier = upload_->earlierHeaders()] {
      PartDecision decision;
      try {
        if (route->options.body.decide)
          decision = route->options.body.decide(*request, header, earlier);
      } catch (const std::exception& e) {
        OVLOG(4).error(e.what()).metadata("path", request->path).message("Upload part refused");
        decision = PartDecision::spool({}, 0);  // counts as a failed write
      }
      impl.postToIo([weak, generation, decision] {
        if (auto s = weak.lock()) s->onDecision(generation, decision);
      });
    });
  }

  void onDecision(std::uint64_t generation, const PartDecision& decision) {
    if (closed_ || generation != generation_ || !upload_) return;
    afterStep(upload_->resume(decision));
  }

  void onBufferFreed(std::uint64_t generation) {
    if (closed_ || generation != generation_ || !waitingForBuffer_) return;
    waitingForBuffer_ = false;
    readChunk();
  }

  void finishUpload() {
    std::weak_ptr<Session> weak = weak_from_this();
    upload_->finish([weak, generation = generation_](std::shared_ptr<UploadResult> result) {
      if (auto s = weak.lock()) s->uploadDone(generation, std::move(result));
    });
  }

  void uploadDone(std::uint64_t generation, std::shared_ptr<UploadResult> result) {
    if (closed_ || generation != generation_) return;
    upload_.reset();
    streamParser_.reset();
    auto request = std::move(uploadRequest_);
    auto route = std::move(uploadRoute_);
    request->uploadResult = std::move(result);
    dispatch(std::move(request), route->handler, true, false);
  }

  void abandonUpload() {
    if (upload_) upload_->abandon();
    upload_.reset();
    chunk_.reset();
    waitingForBuffer_ = false;
  }

  void refuse(const Request& request, unsigned status, const RefusalCause& cause) {
    refuse(request, core_.makeError(status, request, cause));
  }
  void refuse(const Request& request, Response response) {
    keepAlive_ = false;
    send(request, std::move(response), true);
  }

  template <class Message>
  void applyHeaders(Message& msg, const Response& r) {
    unsigned status = r.status >= 100 && r.status <= 999 ? r.status : 500;
    msg.result(status);
    msg.reason(std::string(reasonPhrase(status)));
    msg.version(version_ ? version_ : 11);
    for (const auto& [name, value] : r.headers.fields()) msg.insert(name, value);
    if (!r.headers.get("Date")) msg.set(bhttp::field::date, httpDate());
  }

  void send(const Request& request, Response r, bool closeAfter) {
    for (auto& observer : core_.preSending) {
      try {
        observer(request, r);
      } catch (const std::exception& e) {
        OVLOG(4).error(e.what()).message("HTTP pre-sending observer failed");
      }
    }
    bool close =
        closeAfter || !keepAlive_ || r.closeConnection || bodyUnread_ || core_.quitting.load();
    bool head = request.method == Method::Head;
    if (r.file && !head && r.file->size <= kInlineFileBytes) {
      if (!readWholeFile(*r.file, r.body)) {
        OVLOG(4).metadata("path", request.path).message("HTTP file could not be read");
        return Session::close();
      }
      r.file.reset();
    }
    if (r.file && !head) {
      auto msg = std::make_shared<bhttp::response<bhttp::file_body>>();
      applyHeaders(*msg, r);
      beast::file_posix file;
      file.native_handle(r.file->fd);
      r.file->fd = -1;
      beast::error_code ec;
      msg->body().reset(std::move(file), ec);
      msg->keep_alive(!close);
      msg->prepare_payload();
      write(msg, close);
    } else if (head) {
      auto msg = std::make_shared<bhttp::response<bhttp::empty_body>>();
      applyHeaders(*msg, r);
      msg->keep_alive(!close);
      msg->content_length(r.file ? r.file->size : r.body.size());
      write(msg, close);
    } else {
      auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
      applyHeaders(*msg, r);
      msg->body() = std::move(r.body);
      msg->keep_alive(!close);
      msg->prepare_payload();
      write(msg, close);
    }
  }

  template <class Message>
  void write(std::shared_ptr<Message> msg, bool close) {
    ++generation_;  // a later reply to this request is stale
    stream_.expires_after(core_.limits.writeTimeout);
    bhttp::async_write(stream_, *msg,
                       [self = shared_from_this(), msg, close](beast::error_code ec, std::size_t) {
                         if (ec || self->closed_) return self->close();
                         if (!close) return self->readHeader();
                         if (self->bodyUnread_) return self->linger();
                         self->close();
                       });
  }

  // The client may still be sending a body we refused: read and drop a little of it so that
  // it sees our answer rather than a reset.
  void linger() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    lingerRead_ = 0;
    lingerDeadline_ = std::chrono::steady_clock::now() + core_.limits.lingerTimeout;
    drain();
  }
  void drain() {
    auto left = lingerDeadline_ - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero() || lingerRead_ >= core_.limits.lingerBytes) return close();
    stream_.expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    stream_.async_read_some(asio::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->lingerRead_ += n;
                              self->drain();
                            });
  }

  HttpCore::Impl& core_;
  beast::tcp_stream stream_;
  std::string peer_;
  std::string address_;  // the peer's address without its port
  bool counted_ = false;
  std::uint64_t served_ = 0;  // request headers read on this connection
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> headerParser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> bodyParser_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> streamParser_;
  std::shared_ptr<Session> inFlight_;
  std::uint64_t generation_ = 0;
  std::uint64_t bodyCap_ = 0;
  bool keepAlive_ = true;
  unsigned version_ = 11;
  bool idle_ = false;
  bool bodyUnread_ = false;
  bool closed_ = false;
  std::unique_ptr<UploadStream> upload_;
  std::shared_ptr<Request> uploadRequest_;
  std::shared_ptr<StreamedRoute> uploadRoute_;
  std::shared_ptr<UploadStream::Buffer> chunk_;
  std::size_t chunkFilled_ = 0;
  bool waitingForBuffer_ = false;
  std::uint64_t lingerRead_ = 0;
  std::chrono::steady_clock::time_point lingerDeadline_;
  std::array<char, 16 * 1024> drainBuffer_{};
};

void HttpCore::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open() || quitting) return;
    if (ec) {
      // Out of descriptors, for instance: try again shortly rather than spin.
      OVLOG(3).error(ec.message()).message("HTTP accept failed");
      acceptRetry.expires_after(kAcceptRetry);
      acceptRetry.async_wait([this](beast::error_code wait) {
        if (!wait) accept();
      });
      return;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions.remove_if([](const auto& w) { return w.expired(); });
    const std::string& address = session->address();
    if (auto it = addressConnections.find(address); it != addressConnections.end() &&
                                                    it->second >= limits.maxConnectionsPerAddress &&
                                                    !evictIdle(&address, nullptr)) {
      warnSlots("HTTP connection refused: too many connections from one address", address);
      session->close();
      return accept();
    }
    session->countAddress();
    sessions.push_back(session);
    // Past the cap an idle connection makes room, so one that speaks is served at once. With
    // none to close (an idle one may have begun a request since), the newcomer waits unread
    // and accepting stops until a connection ends.
    if (liveSessions > limits.maxConnections && !evictIdle(nullptr, session.get())) {
      held = std::move(session);
      acceptPaused = true;
      return;
    }
    session->start();
    if (liveSessions >= limits.maxConnections && !hasIdle()) {
      acceptPaused = true;  // the next close resumes
      return;
    }
    accept();
  });
}

bool HttpCore::Impl::hasIdle() const {
  for (const auto& weak : sessions)
    if (auto s = weak.lock(); s && s->waitingBetweenRequests()) return true;
  return false;
}

bool HttpCore::Impl::evictIdle(const std::string* address, const Session* keep) {
  for (bool silentOnly : {true, false}) {
    for (const auto& weak : sessions) {
      auto candidate = weak.lock();
      if (!candidate || candidate.get() == keep) continue;
      if (address && candidate->address() != *address) continue;
      if (silentOnly ? !candidate->neverSentAByte() : !candidate->waitingBetweenRequests())
        continue;
      warnSlots(address ? "HTTP connection slots of one address full: idle connection closed"
                        : "HTTP connection slots full: idle connection closed",
                candidate->address());
      candidate->close();
      return true;
    }
  }
  return false;
}

void HttpCore::Impl::warnSlots(std::string_view message, const std::string& address) {
  auto suppressed = slotWarnings.pass();
  if (!suppressed) return;
  OVLOG(3)
      .metadata("peer", address)
      .metadata("connections", liveSessions)
      .message(WarningThrottle::text(message, *suppressed));
}

void HttpCore::Impl::sessionEnded() {
  --liveSessions;
  if (stopped) return;
  if (quitting) {
    if (liveSessions == 0) stopHandlerLoop();
    return;
  }
  if (held && liveSessions <= limits.maxConnections) {
    std::exchange(held, nullptr)->start();
    if (liveSessions >= limits.maxConnections && !hasIdle()) return;
  }
  if (acceptPaused && !held && (liveSessions < limits.maxConnections || hasIdle())) {
    acceptPaused = false;
    accept();
  }
}

void HttpCore::Impl::armLagProbe() {
  lagTimer.expires_after(lagPeriod);
  lagTimer.async_wait([this](beast::error_code ec) {
    if (ec || quitting) return;
    auto late = std::chrono::steady_clock::now() - lagTimer.expiry();
    lagReport(std::chrono::duration_cast<std::chrono::microseconds>(late));
    armLagProbe();
  });
}

void HttpCore::Impl::armSignals() {
  signals.async_wait([this](beast::error_code ec, int) {
    if (ec) return;
    if (onSignal) std::thread(onSignal).detach();
    armSignals();
  });
}

void HttpCore::Impl::closeWebSockets(bool force) {
  for (auto& weak : wsStreams) {
    auto s = weak.lock();
    if (!s) continue;
    if (force)
      s->end();
    else
      s->beginClose(kWsCloseGoingAway, "");
  }
  wsStreams.remove_if([](const auto& w) { return w.expired(); });
}

void HttpCore::Impl::closeSessions(bool idleOnly) {
  for (auto& weak : sessions)
    if (auto s = weak.lock(); s && (!idleOnly || s->idle())) s->close();
  sessions.remove_if([](const auto& w) { return w.expired(); });
}

// I/O thread. Requests in flight are answered (with "Connection: close") within the grace;
// then whatever is left is closed and the handler loop ends.
void HttpCore::Impl::beginQuit() {
  boost::system::error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  // The signal wait stays armed: a second signal during a held shut-down must still reach
  // the handler, which aborts.
  lagTimer.cancel();
  closeWebSockets(false);
  closeSessions(true);
  if (auto waiting = std::exchange(held, nullptr)) waiting->close();  // ends here
  if (liveSessions == 0) return stopHandlerLoop();
  quitDeadline.expires_after(limits.quitReplyGrace);
  quitDeadline.async_wait([this](beast::error_code wait) {
    if (wait) return;
    closeWebSockets(true);
    closeSessions(false);
    stopHandlerLoop();
  });
}

HttpCore::HttpCore(ServerLimits limits, AccessPolicy access)
    : impl_(std::make_shared<Impl>(limits, std::move(access))) {}

HttpCore::~HttpCore() {
  impl_->stopped = true;
  impl_->workers.stop();
  if (impl_->ioThread.joinable()) {
    impl_->ioContext.stop();
    impl_->ioThread.join();
  }
  impl_->held.reset();
  impl_->spool.stop();
}

Router& HttpCore::router() { return impl_->router; }
void HttpCore::mountStatic(StaticMount mount) {
  impl_->statics = std::make_unique<StaticFiles>(std::move(mount));
}
void HttpCore::setWebSocket(WsEndpoint endpoint) { impl_->ws = std::move(endpoint); }
void HttpCore::setErrorHandler(ErrorHandler handler) { impl_->errorHandler = std::move(handler); }
void HttpCore::setErrorHandler(std::function<Response(unsigned, const Request&)> handler) {
  impl_->errorHandler = [handler = std::move(handler)](unsigned status, const Request& request,
                                                       const RefusalCause&) {
    return handler(status, request);
  };
}
void HttpCore::addPreRoutingAdvice(PreRoutingAdvice advice) {
  impl_->preRouting.push_back(std::move(advice));
}
void HttpCore::addPostHandlingAdvice(PostHandlingAdvice advice) {
  impl_->postHandling.push_back(std::move(advice));
}
void HttpCore::addPreSendingObserver(PreSendingObserver observer) {
  impl_->preSending.push_back(std::move(observer));
}

void HttpCore::post(std::function<void()> fn) {
  asio::post(impl_->handlerContext, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      OVLOG(4).error(e.what()).message("Posted closure failed");
    } catch (...) {
      OVLOG(4).message("Posted closure failed");
    }
  });
}

Timers& HttpCore::timers() { return impl_->timers; }
WorkerPool& HttpCore::workers() { return impl_->workers; }

void HttpCore::onShutdownSignal(std::function<void()> fn) {
  bool first = !impl_->onSignal;
  impl_->onSignal = std::move(fn);
  if (!first) return;
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->armSignals();
}

void HttpCore::probeIoLag(std::chrono::milliseconds period,
                          std::function<void(std::chrono::microseconds late)> report) {
  impl_->lagPeriod = period;
  impl_->lagReport = std::move(report);
}

void HttpCore::listen(const std::string& address, std::uint16_t port) {
  auto fail = [&](const boost::system::error_code& ec) {
    throw std::system_error(std::error_code(ec.value(), std::system_category()),
                            "Cannot listen on " + address + ":" + std::to_string(port));
  };
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) fail(ec);
  tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) fail(ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) fail(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec);
  impl_->access.listenAddress = address;
  impl_->access.port = acceptor.local_endpoint().port();
  if (AccessPolicy::isWildcard(address)) impl_->access.ownAddresses = hostAddresses();
}

std::uint16_t HttpCore::localPort() const { return impl_->access.port; }
const AccessPolicy& HttpCore::access() const { return impl_->access; }

void HttpCore::run() {
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit(impl_->limits.maxConnections);
  auto& impl = *impl_;
  auto ioWork = asio::make_work_guard(impl.ioContext);
  auto handlerWork = asio::make_work_guard(impl.handlerContext);
  if (impl.acceptor.is_open()) asio::post(impl.ioContext, [&impl] { impl.accept(); });
  if (impl.lagReport) asio::post(impl.ioContext, [&impl] { impl.armLagProbe(); });
  impl.ioThread = std::thread([&impl] { impl.ioContext.run(); });
  impl.handlerContext.run();
  impl.timers.cancelAll();
  impl.stopped = true;
  asio::post(impl.ioContext, [&impl] {
    impl.quitDeadline.cancel();
    impl.closeWebSockets(true);
    impl.closeSessions(false);
    impl.ioContext.stop();
  });
  ioWork.reset();
  impl.ioThread.join();
  impl.workers.shutdown(impl.limits.quitWorkerGrace);
  impl.spool.stop();
}

void HttpCore::quit() {
  // A signal's thread calls this while run() may return on the loops' threads as soon as the
  // first post is taken, and the owner then destroys this object: the loops must outlive the
  // posts (and asio's wake-ups after them) all the same.
  const std::shared_ptr<Impl> keep = impl_;
  auto& impl = *keep;
  if (impl.quitting.exchange(true)) return;
  impl.workers.closeIntake();
  asio::post(impl.ioContext, [&impl] { impl.beginQuit(); });
  asio::post(impl.handlerContext, [&impl] { impl.timers.cancelAll(); });
}

}  // namespace mx::http::core
