#pragma once

// A scripted HTTP peer on 127.0.0.1 with an ephemeral port. Each accepted connection runs the
// test's handler on its own thread; the handler reads, answers, closes or stalls as the test
// needs, and the peer records every request it read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "IHttpClient.h"

namespace testpeer {

inline std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One recorded request: the raw bytes, split at the header end.
struct ReceivedRequest {
  std::string raw;
  size_t headerEnd = 0;  // offset of the blank line's CR LF CR LF

  std::string head() const { return raw.substr(0, headerEnd + 2); }
  std::string body() const { return raw.substr(headerEnd + 4); }
  std::string requestLine() const { return raw.substr(0, raw.find("\r\n")); }
  std::string path() const {
    std::string line = requestLine();
    size_t first = line.find(' ');
    size_t second = line.find(' ', first + 1);
    return line.substr(first + 1, second - first - 1);
  }
  // The first header of that name (any case), or empty.
  std::string header(std::string_view name) const {
    std::string lowerHead = lower(head());
    size_t at = lowerHead.find("\r\n" + lower(name) + ":");
    if (at == std::string::npos) return {};
    size_t begin = at + 2 + name.size() + 1;
    while (begin < lowerHead.size() && lowerHead[begin] == ' ') ++begin;
    return raw.substr(begin, lowerHead.find("\r\n", begin) - begin);
  }
};

class LoopbackHttpPeer {
 public:
  class Connection {
   public:
    Connection(LoopbackHttpPeer& peer, int fd) : peer(peer), fd(fd) {}
    ~Connection() { close(); }

    // Reads the header block only. False when the client went away first.
    bool readHead() {
      while (received.raw.find("\r\n\r\n") == std::string::npos) {
        if (!receiveSome()) return false;
      }
      received.headerEnd = received.raw.find("\r\n\r\n");
      return true;
    }
    // Reads the header block and a Content-Length body, and records the request.
    bool readRequest() {
      if (!readHead()) return false;
      size_t length = 0;
      std::string value = received.header("Content-Length");
      if (!value.empty()) length = std::stoull(value);
      while (received.raw.size() < received.headerEnd + 4 + length) {
        if (!receiveSome()) return false;
      }
      peer.record(received);
      return true;
    }
    const ReceivedRequest& request() const { return received; }

    void send(std::string_view bytes) {
      while (!bytes.empty() && fd >= 0) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(sent));
      }
    }
    void close() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    // Neither reads nor answers until the client closes its side or the peer stops.
    void stall() {
      while (fd >= 0 && !peer.stopping.load()) {
        pollfd entry{fd, POLLRDHUP, 0};
        if (::poll(&entry, 1, 20) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          return;
        }
      }
    }
    // Waits until the test calls `release` on the peer (or the peer stops).
    void waitForRelease() { peer.waitForRelease(); }

   private:
    bool receiveSome() {
      while (fd >= 0 && !peer.stopping.load()) {
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, 20);
        if (ready <= 0) continue;
        char block[65536];
        ssize_t got = ::recv(fd, block, sizeof block, 0);
        if (got <= 0) return false;
        received.raw.append(block, static_cast<size_t>(got));
        return true;
      }
      return false;
    }

    LoopbackHttpPeer& peer;
    int fd;
    ReceivedRequest received;
  };

  using Handler = std::function<void(Connection&)>;

  explicit LoopbackHttpPeer(Handler handler) : handler(std::move(handler)) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listenFd, 16) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("loopback peer could not listen");
    }
    boundPort = ntohs(address.sin_port);
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackHttpPeer() {
    stopping.store(true);
    release();
    acceptThread.join();
    ::close(listenFd);
    for (auto& thread : connectionThreads) thread.join();
  }

  uint16_t port() const { return boundPort; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(boundPort) + path;
  }

  std::vector<ReceivedRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
  }
  size_t connectionCount() const { return accepted.load(); }
  // True once `count` requests were read in full.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return recorded.size() >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  void acceptLoop() {
    while (!stopping.load()) {
      pollfd entry{listenFd, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      connectionThreads.emplace_back([this, fd] {
        Connection connection(*this, fd);
        handler(connection);
      });
    }
  }
  void record(const ReceivedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back(request);
    changed.notify_all();
  }
  void waitForRelease() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return released || stopping.load(); });
  }

  Handler handler;
  int listenFd = -1;
  uint16_t boundPort = 0;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> accepted{0};
  std::thread acceptThread;
  std::list<std::thread> connectionThreads;  // touched by the accept thread only
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ReceivedRequest> recorded;
  bool released = false;
};

inline std::string reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// A complete reply with a Content-Length (none for the statuses that carry no body).
inline std::string reply(int status, std::string_view body, std::string_view extraHeaders = "") {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
  text += extraHeaders;
  bool noBody = status == 204 || status == 304;
  if (!noBody) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (!noBody) text += body;
  return text;
}

// Reads the request and answers with the status named by a path "/status/NNN" (200 otherwise)
// and the body "reply-NNN".
inline void answerByPath(LoopbackHttpPeer::Connection& connection) {
  if (!connection.readRequest()) return;
  std::string path = connection.request().path();
  int status = 200;
  if (path.rfind("/status/", 0) == 0) status = std::stoi(path.substr(8));
  connection.send(reply(status, "reply-" + std::to_string(status)));
}

inline std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// Calls dispatchCompletions until `done` holds; false when it did not within the limit.
inline bool pumpUntil(tolvex::IHttpClient& client, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    client.dispatchCompletions();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testpeer

namespace tolvex {
inline void PrintTo(HttpResult result, std::ostream* os) {
  *os << "HttpResult(" << static_cast<int32_t>(result) << ")";
}
}  // namespace tolvex
