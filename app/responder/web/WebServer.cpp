/*
 * Serves HTTP on one background thread, one connection at a time and one request per connection.
 * start launches the accept loop in run; serveConnection reads a request with its body spooled to
 * a temporary file, and dispatch takes the reply from the upload handler, the general request
 * handler or the built-in routes. Network operations are started singly and finished by
 * Io::runOne, which also lets stop break into a wait. Handlers and providers run on the server
 * thread, so a slow one holds up later connections.
 */
#include "WebServer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "EmbeddedAssets.h"
#include "OVLogging.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nimbrel::webui::AuthRequest;
using nimbrel::webui::AuthResponse;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kHtmlType = "text/html; charset=utf-8";

AuthResponse plainReply(int status, std::string body) {
  return AuthResponse{status, std::move(body), "text/plain", {}};
}

// Removes the spool folder when the process ends; it holds nothing by then.
struct SpoolFolder {
  std::string path;
  ~SpoolFolder() {
    if (!path.empty()) ::rmdir(path.c_str());
  }
};

// Makes the folder on first use, once for the process. If that fails the path stays empty, and
// later connections are dropped without a reply.
SpoolFolder& spoolFolderInstance() {
  static SpoolFolder folder;
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    std::string pattern = base + "/tamsel-http-XXXXXX";
    // mkdtemp makes the folder with mode 0700, under a name nobody can guess.
    if (::mkdtemp(pattern.data()) != nullptr) folder.path = pattern;
  });
  return folder;
}

// A new spool file, opened for writing, with an unpredictable name (O_EXCL, 0600).
int createSpoolFile(std::string& path) {
  const std::string& folder = spoolFolderInstance().path;
  if (folder.empty()) return -1;
  std::string pattern = folder + "/tamsel-http-body-XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) path = pattern;
  return fd;
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

http::response<http::string_body> buildResponse(const AuthResponse& reply) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(reply.status));
  response.set(http::field::server, "Tamsel");
  response.set(http::field::content_type, reply.contentType);
  response.set(http::field::cache_control, "no-store");
  response.body() = reply.body;
  // Set here and not left to the write, so a HEAD reply still carries the length of the body it
  // leaves out.
  response.set(http::field::content_length, std::to_string(reply.body.size()));
  // insert adds a field beside one of the same name, so a reply can carry several, such as
  // Set-Cookie.
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  return response;
}

}  // namespace

// The server thread's I/O: everything in here is touched only on that thread, `stop` reaches it
// through a posted handler.
struct WebServer::Io {
  asio::io_context context;
  std::optional<tcp::acceptor> acceptor;
  // Not owned: points at the stream on run's stack while a request is served, null otherwise.
  beast::tcp_stream* connection = nullptr;

  // Closing makes the pending operation complete with an error, so the runOne waiting on it
  // returns.
  void closeAll() {
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (connection) connection->socket().close(ignored);
  }

  // Runs the context until the operation started before has finished.
  void runOne() {
    // A context that ran out of work stays stopped; without restart the next run would return at
    // once and leave the new operation unfinished.
    context.restart();
    context.run();
  }
};

WebServer::WebServer(std::string bindAddress, std::uint16_t port, TextProvider configRawProvider,
                     TextProvider devicesProvider, UploadHandler uploadHandler,
                     TextProvider updateTipsProvider, TextProvider uploadInfoProvider,
                     RequestHandler requestHandler, Options options, std::string name)
    : bindAddress_(std::move(bindAddress)),
      port_(port),
      configRawProvider_(std::move(configRawProvider)),
      devicesProvider_(std::move(devicesProvider)),
      uploadHandler_(std::move(uploadHandler)),
      updateTipsProvider_(std::move(updateTipsProvider)),
      uploadInfoProvider_(std::move(uploadInfoProvider)),
      requestHandler_(std::move(requestHandler)),
      options_(options),
      name_(std::move(name)),
      io_(std::make_unique<Io>()) {}

WebServer::~WebServer() { stop(); }

std::string WebServer::spoolFolder() { return spoolFolderInstance().path; }

void WebServer::start() {
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

// Has to be called from another thread than the server's: a handler calling it would join its own
// thread. The flag is cleared before the close is posted, so the loop finds it false when its
// operation ends.
void WebServer::stop() {
  if (!running_.exchange(false)) return;
  // Closing the acceptor and the connection in hand on the server thread wakes it at once, even
  // when a peer holds the connection open without sending anything.
  asio::post(io_->context, [io = io_.get()] { io->closeAll(); });
  if (thread_.joinable()) thread_.join();
}

// Compares the whole target, query included: `/upload.cgi?x=1` is not an upload and gets the
// smaller body limit. Both the limit and dispatch rest on this test, so they cannot disagree.
bool WebServer::isUploadRoute(const std::string& target) const {
  return options_.serveTolvexPages && target == "/upload.cgi";
}

void WebServer::run() {
  try {
    auto address = asio::ip::make_address(bindAddress_);
    tcp::endpoint endpoint(address, port_);
    io_->acceptor.emplace(io_->context);
    io_->acceptor->open(endpoint.protocol());
    io_->acceptor->set_option(asio::socket_base::reuse_address(true));
    io_->acceptor->bind(endpoint);
    io_->acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& error) {
    // The log line is the only sign of a failed bind: the error stays on this thread and does not
    // reach the caller of start.
    OVPLOG_ERROR << "Web server stopped: " << error.what();
    io_->acceptor.reset();
    return;
  }
  std::string host = bindAddress_ == "0.0.0.0" ? "localhost" : bindAddress_;
  OVPLOG_INFO << name_ << " listening on http://" << host << ":" << port_;

  while (running_.load()) {
    beast::tcp_stream stream(io_->context);
    beast::error_code acceptError;
    io_->acceptor->async_accept(stream.socket(),
                                [&](const beast::error_code& ec) { acceptError = ec; });
    io_->runOne();
    // A stop aborts the accept with an error too, so the flag decides whether to warn; while
    // running, the loop simply accepts again.
    if (acceptError) {
      if (running_.load()) {
        OVPLOG_WARNING << "Web accept failed: " << acceptError.message();
      }
      continue;
    }
    // A stop whose close ran together with this accept found no connection to close yet: the
    // peer would hold the stop until its deadline.
    if (!running_.load()) break;
    io_->connection = &stream;
    try {
      serveConnection();
    } catch (const std::exception& error) {
      OVPLOG_WARNING << name_ << ": request failed: " << error.what();
    }
    // Cleared before the stream goes out of scope, also after a caught exception, so closeAll does
    // not follow a dangling pointer.
    io_->connection = nullptr;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }
  beast::error_code ignored;
  io_->acceptor->close(ignored);
  io_->acceptor.reset();
}

// Early returns send no reply; run then closes the connection. The unlink guard is declared before
// the parser, so the spool file is removed after the parser has let go of it, on each way out. A
// handler that needs the body for longer has to copy it.
void WebServer::serveConnection() {
  beast::tcp_stream& stream = *io_->connection;
  std::string spoolPath;
  int fd = createSpoolFile(spoolPath);
  if (fd < 0) return;
  struct RemoveSpool {
    const std::string& path;
    ~RemoveSpool() { ::unlink(path.c_str()); }
  } removeSpool{spoolPath};

  http::request_parser<http::file_body> parser;
  parser.header_limit(kHeaderLimit);
  // The path is unknown until the header is read, and the parser compares a declared length with
  // the limit at that point, so the larger limit has to be in place first.
  parser.body_limit(kUploadBodyLimit);
  {
    beast::file_posix file;
    // From here the file object owns the descriptor and closes it, on errors too.
    file.native_handle(fd);
    beast::error_code ec;
    parser.get().body().reset(std::move(file), ec);
    if (ec) return;
  }

  beast::flat_buffer buffer;
  beast::error_code ec;
  auto done = [&](const beast::error_code& result, std::size_t) { ec = result; };
  stream.expires_after(ioDeadline_);
  http::async_read_header(stream, buffer, parser, done);
  io_->runOne();
  if (ec) return;

  std::string target(parser.get().target());
  if (!isUploadRoute(target)) {
    auto declared = parser.content_length();
    // The parser has already accepted the declared length under the upload limit, hence the
    // comparison by hand. The lowered limit then bounds a chunked body, which declares no length.
    if (declared && *declared > kBodyLimit) return;
    parser.body_limit(kBodyLimit);
  }
  // The body may be large (uploads): the deadline bounds each wait for more of it.
  while (!parser.is_done()) {
    stream.expires_after(ioDeadline_);
    http::async_read_some(stream, buffer, parser, done);
    io_->runOne();
    if (ec) return;
  }
  stream.expires_never();
  parser.get().body().close();

  const auto& message = parser.get();
  AuthRequest request;
  request.method =
      message.method() == http::verb::unknown ? "<unknown>" : std::string(message.method_string());
  request.path = target;
  if (auto it = message.find(http::field::content_type); it != message.end())
    request.contentType = std::string(it->value());
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  beast::error_code peerError;
  auto peer = stream.socket().remote_endpoint(peerError);
  request.remoteAddress = peerError ? "unknown" : peer.address().to_string();

  AuthResponse reply;
  try {
    reply = dispatch(request, spoolPath);
  } catch (const std::exception& error) {
    OVPLOG_WARNING << name_ << ": handler for " << request.method << " " << target
                   << " failed: " << error.what();
    reply = plainReply(500, "Internal Server Error\n");
  }

  auto response = buildResponse(reply);
  stream.expires_after(ioDeadline_);
  if (message.method() == http::verb::head) {
    http::response_serializer<http::string_body> serializer(response);
    http::async_write_header(stream, serializer, done);
    io_->runOne();
  } else {
    // The response has to outlive the operation, which holds because runOne returns only after it
    // ends. A failed write is not reported; the connection closes either way.
    http::async_write(stream, response, done);
    io_->runOne();
  }
}

// Uploads go to their handler as a file path and are not read into memory here; other bodies are
// read whole first. The request handler sees those requests before the built-in routes and passes
// one on by returning no value.
AuthResponse WebServer::dispatch(AuthRequest& request, const std::string& spoolPath) {
  if (isUploadRoute(request.path)) {
    if (request.method != "POST") return plainReply(405, "Method Not Allowed\n");
    if (uploadHandler_)
      return uploadHandler_(request.contentType, spoolPath, request.remoteAddress);
    return plainReply(404, "Not Found\n");
  }
  request.body = readFileText(spoolPath);
  if (requestHandler_) {
    if (auto reply = requestHandler_(request)) return std::move(*reply);
  }
  return routeDefault(request, request.path);
}

// An embedded asset wins over a built-in page of the same path. A missing provider still gives
// 200, with an empty text or device list.
AuthResponse WebServer::routeDefault(const AuthRequest& request, const std::string& target) const {
  if (request.method != "GET") return plainReply(405, "Method Not Allowed\n");
  if (options_.serveAssets) {
    if (auto asset = findEmbeddedAsset(target)) {
      return AuthResponse{200,
                          std::string(reinterpret_cast<const char*>(asset->data), asset->size),
                          std::string(asset->contentType),
                          {}};
    }
  }
  if (options_.serveConfigRaw && target == "/api/config/raw")
    return AuthResponse{200, configRawProvider_ ? configRawProvider_() : "", kJsonType, {}};
  if (options_.serveDevices && target == "/api/devices")
    return AuthResponse{200,
                        devicesProvider_ ? devicesProvider_() : std::string("{\"devices\":[]}\n"),
                        kJsonType,
                        {}};
  if (options_.serveTolvexPages && target == "/updatetips.html")
    return AuthResponse{200, updateTipsProvider_ ? updateTipsProvider_() : "", kHtmlType, {}};
  // A prefix test, unlike the exact ones above: `/upload_info.html?x=1` matches too.
  if (options_.serveTolvexPages && target.rfind("/upload_info", 0) == 0)
    return AuthResponse{200, uploadInfoProvider_ ? uploadInfoProvider_() : "", kHtmlType, {}};
  return plainReply(404, "Not Found\n");
}
