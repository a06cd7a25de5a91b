#include "HttpCore.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <system_error>
#include <thread>

#include "OVLogging.h"
#include "PathText.h"

namespace mx::http::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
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

Response accessRefusal(unsigned status, std::string_view code, std::string_view message) {
  return Response::json(status, std::string("{\"code\":\"") + std::string(code) +
                                    "\",\"message\":\"" + std::string(message) + "\"}");
}
}  // namespace

class Session;

struct HttpCore::Impl : std::enable_shared_from_this<HttpCore::Impl> {
  Impl(ServerLimits l, AccessPolicy a)
      : limits(l),
        access(std::move(a)),
        acceptor(ioContext),
        signals(ioContext),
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

  asio::io_context ioContext;
  asio::io_context handlerContext;  // declared after ioContext: goes first
  tcp::acceptor acceptor;
  asio::signal_set signals;
  Timers timers;
  WorkerPool workers;
  std::thread ioThread;
  std::atomic<bool> quitting{false};
  std::atomic<bool> stopped{false};
  std::list<std::weak_ptr<Session>> sessions;  // I/O thread only

  Response makeError(unsigned status, const Request& request) {
    if (errorHandler) {
      try {
        return errorHandler(status, request);
      } catch (const std::exception& e) {
        OVLOG(4).error(e.what()).message("HTTP error handler failed");
      }
    }
    return Response(status);
  }

  void accept();
  void armSignals();
  void closeSessions();
};

// One connection: reads one request at a time, answers it, then reads the next.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpCore::Impl& core, tcp::socket socket)
      : core_(core), stream_(std::move(socket)), peer_(peerText(stream_.socket())) {}

  void start() { readHeader(); }
  void close() {
    closed_ = true;
    inFlight_.reset();
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // I/O thread: the answer to the current request.
  void finish(std::uint64_t generation, std::shared_ptr<Request> request,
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
  void readHeader() {
    ++generation_;
    bodyUnread_ = false;
    headerParser_.emplace();
    headerParser_->header_limit(static_cast<std::uint32_t>(core_.limits.headerBytes));
    // A number, never boost::none: that would refuse every Content-Length body.
    headerParser_->body_limit(core_.limits.anyBodyBytes);
    stream_.expires_after(core_.limits.headerTimeout);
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
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset || closed_) {
        close();
        return;
      }
      Request partial;
      partial.peer = peer_;
      unsigned status = ec == bhttp::error::header_limit ? 431
                        : ec == bhttp::error::body_limit ? 413
                                                         : 400;
      if (status == 413 && headerParser_->is_header_done()) partial = *requestFromHeader();
      keepAlive_ = false;
      bodyUnread_ = true;
      send(partial, core_.makeError(status, partial), true);
      return;
    }
    auto request = requestFromHeader();
    bodyUnread_ = headerParser_->chunked() || headerParser_->content_length().value_or(0) > 0;

    if (request->target.size() > core_.limits.targetBytes) return refuse(*request, 414);
    auto parts = parseRequestTarget(request->target);
    if (!parts) return refuse(*request, 400);
    request->path = std::move(parts->path);
    request->query = std::move(parts->query);

    if (request->headers.count("Host") != 1) return refuse(*request, 400);
    if (!core_.access.isAllowedHost(*request->headers.get("Host")))
      return refuse(*request, accessRefusal(421, "host_not_allowed", "Host not allowed"));
    if (auto origin = request->headers.get("Origin"); origin && isUnsafeMethod(request->method) &&
                                                      !core_.access.isServerOrigin(*origin) &&
                                                      !core_.access.isAllowedCrossOrigin(*origin))
      return refuse(*request, accessRefusal(403, "origin_not_allowed", "Origin not allowed"));

    RouteMatch match = core_.router.match(request->method, request->path);
    if (!match.route && (request->method == Method::Get || request->method == Method::Head) &&
        core_.statics && core_.statics->covers(request->path)) {
      Response r = core_.statics->serve(request->path);
      if (r.status != 200) r = core_.makeError(r.status, *request);
      return send(*request, std::move(r), false);
    }

    std::uint64_t cap = match.route ? match.route->options.body.maxBytes : kDefaultWholeBodyLimit;
    cap = std::min(cap, core_.limits.anyBodyBytes);
    if (auto length = headerParser_->content_length(); length && *length > cap)
      return refuse(*request, 413);

    Handler handler = match.route ? match.route->handler : Handler{};
    request->params = std::move(match.params);
    bool pathKnown = match.pathKnown;
    if (!bodyUnread_) return dispatch(std::move(request), std::move(handler), pathKnown);

    auto expect = request->headers.get("Expect");
    if (expect && equalsIgnoringCase(*expect, "100-continue")) {
      auto cont =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      stream_.expires_after(core_.limits.writeTimeout);
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont, request, handler, pathKnown, cap](
                             beast::error_code ec, std::size_t) mutable {
                           if (ec) return self->close();
                           self->readBody(std::move(request), std::move(handler), pathKnown, cap);
                         });
      return;
    }
    readBody(std::move(request), std::move(handler), pathKnown, cap);
  }

  void readBody(std::shared_ptr<Request> request, Handler handler, bool pathKnown,
                std::uint64_t cap) {
    bodyParser_.emplace(std::move(*headerParser_));
    // Covers chunked bodies; a Content-Length was compared above.
    bodyParser_->body_limit(cap);
    stream_.expires_after(core_.limits.bodyTimeout);
    bhttp::async_read(stream_, buffer_, *bodyParser_,
                      [self = shared_from_this(), request, handler = std::move(handler), pathKnown](
                          beast::error_code ec, std::size_t) mutable {
                        if (ec == bhttp::error::body_limit) return self->refuse(*request, 413);
                        if (ec) return self->close();
                        self->bodyUnread_ = false;
                        request->body = self->bodyParser_->release().body();
                        self->dispatch(std::move(request), std::move(handler), pathKnown);
                      });
  }

  // Handler thread: pre-routing advices, then the 404/405 decision, then the handler.
  void dispatch(std::shared_ptr<Request> request, Handler handler, bool pathKnown) {
    std::weak_ptr<HttpCore::Impl> core = core_.weak_from_this();
    std::weak_ptr<Session> weak = weak_from_this();
    std::uint64_t generation = generation_;
    inFlight_ = shared_from_this();  // nothing else holds the session while a handler works
    auto deliverer = [core, weak, generation, request](bool fromHandler) {
      return [core, weak, generation, request, fromHandler](std::optional<Response> r) {
        auto c = core.lock();
        if (!c || c->stopped) return;
        asio::post(c->ioContext, [weak, generation, request, fromHandler,
                                  r = std::make_shared<std::optional<Response>>(std::move(r))] {
          if (auto s = weak.lock()) s->finish(generation, request, std::move(*r), fromHandler);
        });
      };
    };
    asio::post(core_.handlerContext, [&impl = core_, request, handler = std::move(handler),
                                      pathKnown, deliverer]() {
      auto layer = deliverer(false);
      try {
        for (auto& advice : impl.preRouting) {
          if (auto answer = advice(*request)) return layer(std::move(*answer));
        }
        if (!handler) return layer(impl.makeError(pathKnown ? 405 : 404, *request));
      } catch (const std::exception& e) {
        OVLOG(4).error(e.what()).metadata("path", request->path).message("HTTP advice failed");
        return layer(impl.makeError(500, *request));
      }
      Reply reply(deliverer(true));
      try {
        handler(*request, reply);
      } catch (const std::exception& e) {
        OVLOG(4).error(e.what()).metadata("path", request->path).message("HTTP handler failed");
        if (!reply.sent()) reply(impl.makeError(500, *request));
      } catch (...) {
        OVLOG(4).metadata("path", request->path).message("HTTP handler failed");
        if (!reply.sent()) reply(impl.makeError(500, *request));
      }
    });
  }

  void refuse(const Request& request, unsigned status) {
    refuse(request, core_.makeError(status, request));
  }
  void refuse(const Request& request, Response response) {
    keepAlive_ = false;
    send(request, std::move(response), true);
  }

  template <class Message>
  void applyHeaders(Message& msg, const Response& r, const Request& request) {
    unsigned status = r.status >= 100 && r.status <= 999 ? r.status : 500;
    msg.result(status);
    msg.reason(std::string(reasonPhrase(status)));
    msg.version(version_ ? version_ : 11);
    for (const auto& [name, value] : r.headers.fields()) msg.insert(name, value);
    (void)request;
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
    if (r.file && !head) {
      auto msg = std::make_shared<bhttp::response<bhttp::file_body>>();
      applyHeaders(*msg, r, request);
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
      applyHeaders(*msg, r, request);
      msg->keep_alive(!close);
      msg->content_length(r.file ? r.file->size : r.body.size());
      write(msg, close);
    } else {
      auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
      applyHeaders(*msg, r, request);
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
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> headerParser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> bodyParser_;
  std::shared_ptr<Session> inFlight_;
  std::uint64_t generation_ = 0;
  bool keepAlive_ = true;
  unsigned version_ = 11;
  bool bodyUnread_ = false;
  bool closed_ = false;
  std::uint64_t lingerRead_ = 0;
  std::chrono::steady_clock::time_point lingerDeadline_;
  std::array<char, 16 * 1024> drainBuffer_{};
};

void HttpCore::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!self->acceptor.is_open() || self->quitting) return;
      OVLOG(3).error(ec.message()).message("HTTP accept failed");
    } else {
      auto session = std::make_shared<Session>(*self, std::move(socket));
      self->sessions.remove_if([](const auto& w) { return w.expired(); });
      self->sessions.push_back(session);
      session->start();
    }
    self->accept();
  });
}

void HttpCore::Impl::armSignals() {
  signals.async_wait([self = shared_from_this()](beast::error_code ec, int) {
    if (ec) return;
    if (self->onSignal) std::thread(self->onSignal).detach();
    self->armSignals();
  });
}

void HttpCore::Impl::closeSessions() {
  for (auto& weak : sessions)
    if (auto s = weak.lock()) s->close();
  sessions.clear();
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
}

Router& HttpCore::router() { return impl_->router; }
void HttpCore::mountStatic(StaticMount mount) {
  impl_->statics = std::make_unique<StaticFiles>(std::move(mount));
}
void HttpCore::setErrorHandler(ErrorHandler handler) { impl_->errorHandler = std::move(handler); }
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
  auto& impl = *impl_;
  auto ioWork = asio::make_work_guard(impl.ioContext);
  auto handlerWork = asio::make_work_guard(impl.handlerContext);
  if (impl.acceptor.is_open()) asio::post(impl.ioContext, [&impl] { impl.accept(); });
  impl.ioThread = std::thread([&impl] { impl.ioContext.run(); });
  impl.handlerContext.run();
  impl.timers.cancelAll();
  impl.workers.stop();
  impl.stopped = true;
  ioWork.reset();
  impl.ioContext.stop();
  impl.ioThread.join();
}

void HttpCore::quit() {
  auto impl = impl_;
  if (impl->quitting.exchange(true)) return;
  asio::post(impl->ioContext, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->signals.cancel(ec);
    impl->closeSessions();
  });
  asio::post(impl->handlerContext, [impl] {
    impl->timers.cancelAll();
    impl->handlerContext.stop();
  });
}

}  // namespace mx::http::core
