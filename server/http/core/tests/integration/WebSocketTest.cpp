// The listener's WebSocket side with Beast's own client on loopback: the session cap, quit's
// close 1001, reading paused while the handler thread is behind, pushes from other threads,
// a reader that takes nothing.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "HttpCore.h"

namespace mx::http::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Throws beast::system_error on a refused handshake.
  void connect(std::uint16_t port) {
    tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
};

// Shrinks the receive buffer of this process's listening socket on `port`. The sessions it
// accepts inherit it, so a session that stops reading holds its writer back after a few frames
// rather than after the tens of MiB the kernel would otherwise grow the buffer to.
bool shrinkListenerReceiveBuffer(std::uint16_t port, int bytes) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
      continue;
    sockaddr_in address{};
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port)
      continue;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
  }
  return false;
}

class WebSocketTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    core_ = std::make_unique<HttpCore>(limits, AccessPolicy{});
    WsEndpoint endpoint;
    endpoint.onOpen = [this](const Request&, const std::shared_ptr<WsConnection>& c) {
      std::lock_guard lock(mutex_);
      connections_.push_back(c);
      changed_.notify_all();
    };
    endpoint.onText = [this](const std::shared_ptr<WsConnection>& c, std::string text) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !blocked_; });
      texts_.push_back(text);
      changed_.notify_all();
      if (echo_) c->send(text);
    };
    endpoint.onClose = [this](const std::shared_ptr<WsConnection>&) {
      std::lock_guard lock(mutex_);
      ++closes_;
      changed_.notify_all();
    };
    core_->setWebSocket(endpoint);
    core_->listen("127.0.0.1", 0);
    port_ = core_->localPort();
    runner_ = std::thread([this] { core_->run(); });
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      blocked_ = false;
      changed_.notify_all();
    }
    if (core_) {
      core_->quit();
      runner_.join();
    }
  }
  std::shared_ptr<WsConnection> waitForConnection(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return connections_.size() > index; });
    return connections_.size() > index ? connections_[index] : nullptr;
  }

  std::unique_ptr<HttpCore> core_;
  std::thread runner_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<WsConnection>> connections_;
  std::vector<std::string> texts_;
  int closes_ = 0;
  bool blocked_ = false;
  bool echo_ = false;
};

TEST_F(WebSocketTest, BeyondTheSessionCapTheUpgradeGets503) {
  ServerLimits limits;
  limits.ws.maxSessions = 2;
  start(limits);
  Client a, b, c;
  a.connect(port_);
  b.connect(port_);
  try {
    c.connect(port_);
    FAIL() << "third session accepted";
  } catch (const beast::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined) << e.what();
  }
  a.ws.close(websocket::close_code::normal);
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return closes_ == 1; });
  }
  Client d;
  EXPECT_NO_THROW(d.connect(port_));
}

TEST_F(WebSocketTest, QuitClosesEverySessionWith1001BeforeTheLoopsStop) {
  start();
  Client a;
  a.connect(port_);
  ASSERT_TRUE(waitForConnection(0));
  core_->quit();
  beast::flat_buffer buffer;
  beast::error_code ec;
  a.ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(a.ws.reason().code, websocket::close_code::going_away);
  runner_.join();
  core_.reset();
  EXPECT_EQ(closes_, 1);  // onClose ran before the handler loop stopped
}

TEST_F(WebSocketTest, ReadingPausesWhileTheHandlerThreadIsBehind) {
  ServerLimits limits;
  limits.ws.pendingFrames = 4;
  start(limits);
  {
    std::lock_guard lock(mutex_);
    blocked_ = true;
  }
  // Small kernel buffers on both sides: what the writer gets rid of while the handler thread
  // is blocked is then the few pending frames and those buffers, far below the whole stream.
  ASSERT_TRUE(shrinkListenerReceiveBuffer(port_, 32 * 1024));
  Client a;
  {
    auto& socket = a.ws.next_layer();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::send_buffer_size(32 * 1024));
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    a.ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
  }
  ASSERT_TRUE(waitForConnection(0));
  constexpr int kFrames = 64;  // of 16 KiB: 1 MiB in all
  std::atomic<int> written{0};
  std::thread writer([&] {
    std::string frame(16 * 1024, 'f');
    beast::error_code ec;
    for (int i = 0; i < kFrames && !ec; ++i) {
      frame.replace(0, 8, std::to_string(10000000 + i));
      a.ws.write(asio::buffer(frame), ec);
      if (!ec) ++written;
    }
  });
  // The writer stalls once the buffers are full; a server that read on into memory would let
  // it finish.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int last = -1;;) {
    const int now = written.load();
    if (now == kFrames || (now > 0 && now == last) || std::chrono::steady_clock::now() > deadline)
      break;
    last = now;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(written.load(), 0);
  EXPECT_LT(written.load(), kFrames / 2);  // held back by TCP, not read into memory
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(texts_.empty());
    blocked_ = false;
    changed_.notify_all();
  }
  writer.join();
  EXPECT_EQ(written.load(), kFrames);
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 10s, [&] { return texts_.size() == kFrames; });
  ASSERT_EQ(texts_.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i)
    ASSERT_EQ(texts_[i].substr(0, 8), std::to_string(10000000 + i)) << "frame " << i;
}

TEST_F(WebSocketTest, APushFromAnotherThreadArrivesAndBinaryIsDropped) {
  start();
  echo_ = true;
  Client a;
  a.connect(port_);
  auto connection = waitForConnection(0);
  ASSERT_TRUE(connection);
  a.ws.binary(true);
  a.ws.write(asio::buffer(std::string("binary")));
  auto push = std::make_shared<const std::string>(100'000, 'p');
  std::thread publisher([&] { connection->sendShared(push, ""); });
  publisher.join();
  beast::flat_buffer buffer;
  a.ws.read(buffer);
  EXPECT_EQ(buffer.size(), push->size());
  EXPECT_TRUE(a.ws.got_text());
  a.ws.text(true);
  a.ws.write(asio::buffer(std::string("text")));
  buffer.clear();
  a.ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "text");
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(texts_ == std::vector<std::string>{"text"});
}

// A peer that takes nothing while pushes keep coming holds its queue for the stall time at
// most, however large the queue may grow: then it is closed 1008, and the close frame still
// reaches it once it reads again.
TEST_F(WebSocketTest, AReaderThatTakesNothingIsClosed1008OnceItsQueueStalls) {
  ServerLimits limits;
  limits.ws.sendQueueBytes = 1u << 30;  // only the stall can close it
  limits.ws.sendStall = 300ms;
  limits.ws.closeGrace = 10s;
  start(limits);
  Client a;
  a.connect(port_);
  auto connection = waitForConnection(0);
  ASSERT_TRUE(connection);
  const std::string frame(64 * 1024, 'x');
  const auto began = std::chrono::steady_clock::now();
  int pushes = 0;
  while (connection->isOpen() && std::chrono::steady_clock::now() - began < 30s) {
    connection->send(frame);
    ++pushes;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(connection->isOpen()) << pushes << " pushes";
  beast::flat_buffer buffer;
  beast::error_code ec;
  int frames = 0;
  for (;;) {
    a.ws.read(buffer, ec);
    if (ec) break;
    buffer.consume(buffer.size());
    ++frames;
  }
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(a.ws.reason().code, websocket::close_code::policy_error);
  EXPECT_EQ(std::string(a.ws.reason().reason.c_str()), "send queue stalled");
  EXPECT_LT(frames, pushes);
}

}  // namespace
}  // namespace mx::http::core
