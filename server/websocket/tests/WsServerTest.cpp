/*
 * Feeds a WsServer through its listener callbacks (connect, message, close) and its broadcast
 * calls, and checks what arrives at fake connections, fake adapters, the subscription store and
 * the captured log. A text frame goes from the server through a real router to a fake adapter,
 * while broadcasts find their connections by session id. The fixture's server has no server
 * adapter and no gate. Plain broadcasts are checked as soon as the call has returned; shared ones
 * are sent from a thread of the server, so those tests wait for them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "CapturedLogLines.h"
#include "WaitUntil.h"
#include "WsFakes.h"
#include "WsPayloadLogger.h"
#include "WsServer.h"
#include "WsSubscriptionStore.h"

namespace mx::ws {
namespace {

using test::FakeHandler;

// A listener connection that keeps what it was given.
class FakeConnection : public http::core::WsConnection {
 public:
  // Stored with an empty key, the second half of the pair, since a plain send has none.
  void send(std::string text) override {
    std::lock_guard lock(mutex);
    frames.push_back({std::move(text), ""});
  }
  // Copies the text for comparison and also keeps the address of the string, so that a test can
  // tell whether two connections were handed the same object or equal copies. The addresses are
  // only compared, never followed.
  void sendShared(std::shared_ptr<const std::string> frame, std::string key) override {
    std::lock_guard lock(mutex);
    frames.push_back({*frame, std::move(key)});
    shared.insert(frame.get());
  }
  bool isOpen() const override { return open; }
  void close(unsigned short, std::string) override { open = false; }
  const http::core::Request& upgradeRequest() const override { return request; }

  // Copies under the lock, so a test can poll while the server's thread is still adding frames.
  // Reading `frames` directly is for moments when no other thread sends.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.first);
    return out;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> frames;
  std::set<const std::string*> shared;
  std::atomic<bool> open{true};
  http::core::Request request;
};

// Session ids are "ws-" and a number; dropping three characters turns "ws-12" into 12. An id
// without digits there would make stoull throw.
std::uint64_t number(const std::shared_ptr<WsSession>& session) {
  return std::stoull(session->id().substr(3));
}

class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_ = std::make_shared<FakeHandler>("network", log_);
    device_ = std::make_shared<FakeHandler>("device", log_);
    // The two nulls are the server adapter and the gate predicate, so network and device ops go
    // straight to their fakes.
    router_ = std::make_shared<WsRouter>(network_, device_, nullptr, nullptr);
    server_ = std::make_shared<WsServer>(router_, store_);
  }
  std::shared_ptr<FakeConnection> connect() {
    auto c = std::make_shared<FakeConnection>();
    server_->handleNewConnection(c->request, c);
    return c;
  }
  void text(const std::shared_ptr<FakeConnection>& c, const std::string& frame) {
    server_->handleNewMessage(c, frame, WsMessageType::Text);
  }

  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FakeHandler> network_, device_;
  std::shared_ptr<WsRouter> router_;
  std::shared_ptr<WsSubscriptionStore> store_ = std::make_shared<WsSubscriptionStore>();
  std::shared_ptr<WsServer> server_;
};

TEST_F(WsServerTest, SessionIdsRiseAcrossClosesAndConnectionsKeepTheirSession) {
  mx::test::CapturedLogLines lines;
  auto a = connect();
  auto first = server_->sessionFor(a);
  EXPECT_EQ(server_->sessionFor(a), first);
  server_->handleConnectionClosed(a);
  auto b = connect();
  auto second = server_->sessionFor(b);
  // The first session is already closed here, and its number is still not handed out again.
  EXPECT_EQ(number(second), number(first) + 1);
  EXPECT_EQ(server_->sessionFor(nullptr), nullptr);
  // A close of a connection never seen makes and ends a fresh session.
  auto stranger = std::make_shared<FakeConnection>();
  server_->handleConnectionClosed(stranger);
  auto c = connect();
  // If the first session is number n, then b has n+1, the stranger used up n+2 and c gets n+3,
  // which is second + 2.
  EXPECT_EQ(number(server_->sessionFor(c)), number(second) + 2);
  // The connects are a, b and c; the stranger never connected. The two disconnects are a and the
  // stranger, in that order.
  EXPECT_EQ(lines.linesWith("WebSocket connected").size(), 3u);
  auto closes = lines.linesWith("WebSocket disconnected");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_NE(closes[0].find("\"session_id\":\"" + first->id() + "\""), std::string::npos);
  EXPECT_NE(closes[1].find("\"session_id\":\"ws-" + std::to_string(number(second) + 1) + "\""),
            std::string::npos);
}

TEST_F(WsServerTest, UnreadableFramesGetOneBadEnvelopeAndBinaryNothing) {
  auto c = connect();
  // In turn: no JSON, JSON that is not an object, no op, no type, and an op that is not a string.
  // The last one has a usable id, yet the reply's id stays empty like the others.
  for (const char* frame : {"not json", "[1,2]", R"({"type":"request"})", R"({"op":"x"})",
                            R"({"type":"request","op":3,"id":"k"})"}) {
    c->frames.clear();
    text(c, frame);
    ASSERT_EQ(c->frames.size(), 1u) << frame;
    EXPECT_EQ(
        c->frames[0].first,
        R"({"id":"","op":"","payload":{"code":"BAD_ENVELOPE","message":"Invalid WS envelope"},"type":"error"})");
  }
  c->frames.clear();
  // A binary frame is dropped without an error frame or an adapter call, unlike unreadable text,
  // which is answered.
  server_->handleNewMessage(c, R"({"type":"request","op":"network/live"})", WsMessageType::Binary);
  EXPECT_TRUE(c->frames.empty());
  EXPECT_TRUE(log_->empty());
}

TEST_F(WsServerTest, WithoutRouterOrStoreReadableFramesGetRouterUnavailable) {
  // Either one missing is enough for the error. The connection was never announced through
  // handleNewConnection, and its message is answered all the same. As the frame could be read, the
  // reply carries its id and op.
  for (auto server : {std::make_shared<WsServer>(nullptr, store_),
                      std::make_shared<WsServer>(router_, nullptr)}) {
    auto c = std::make_shared<FakeConnection>();
    server->handleNewMessage(c, R"({"type":"request","op":"network/live","id":"q"})",
                             WsMessageType::Text);
    ASSERT_EQ(c->frames.size(), 1u);
    auto frame = nlohmann::json::parse(c->frames[0].first);
    EXPECT_EQ(frame["id"], "q");
    EXPECT_EQ(frame["op"], "network/live");
    EXPECT_EQ(frame["payload"]["code"], "ROUTER_UNAVAILABLE");
    EXPECT_EQ(frame["payload"]["message"], "WS router not initialized");
  }
}

TEST_F(WsServerTest, AnAdapterExceptionIsAnsweredAndTheSessionStays) {
  mx::test::CapturedLogLines lines;
  // The text is chosen to be easy to find: it must turn up in the log and must not turn up in the
  // client's frame.
  network_->onEnvelope = [](auto&, auto&, auto&) { throw std::runtime_error("disk on fire"); };
  auto c = connect();
  text(c, R"({"type":"request","op":"network/live","id":"r7"})");
  ASSERT_EQ(c->frames.size(), 1u);
  auto frame = nlohmann::json::parse(c->frames[0].first);
  EXPECT_EQ(frame["id"], "r7");
  EXPECT_EQ(frame["payload"]["code"], "INTERNAL_ERROR");
  EXPECT_EQ(frame["payload"]["message"], kInternalErrorText);
  EXPECT_EQ(c->frames[0].first.find("disk on fire"), std::string::npos);
  auto records = lines.linesWith("disk on fire");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("WebSocket request failed"), std::string::npos);

  network_->onEnvelope = nullptr;
  // Sent over the same connection, so its arrival at the adapter shows that the exception did not
  // end the session.
  text(c, R"({"type":"request","op":"network/live","id":"r8"})");
  EXPECT_EQ(log_->back(), "network network/live");
}

TEST_F(WsServerTest, CloseTellsAdaptersOnceBeforeTheStoreForgets) {
  auto c = connect();
  auto id = server_->sessionFor(c)->id();
  ASSERT_TRUE(store_->subscribe("network/live", id));
  ASSERT_TRUE(store_->subscribe("server/status", id));
  // Holds how many followers the topic still had each time the adapter was told of the close. One
  // entry with the value 1 proves two things: the adapter was called once, and the store had not
  // yet dropped the session.
  std::vector<std::size_t> seenWhileClosing;
  network_->onClosed = [&](const std::string&) {
    seenWhileClosing.push_back(store_->subscribers("network/live").size());
    throw std::runtime_error("adapter failed on close");
  };
  server_->handleConnectionClosed(c);
  // The failing adapter does not keep the next one from dropping the session.
  EXPECT_EQ(*log_, (std::vector<std::string>{"network closed " + id, "device closed " + id}));
  EXPECT_EQ(seenWhileClosing, std::vector<std::size_t>{1});
  EXPECT_TRUE(store_->subscribers("network/live").empty());
  EXPECT_TRUE(store_->subscribers("server/status").empty());
  // Forgotten: a broadcast naming it sends nothing.
  c->frames.clear();
  server_->broadcast({id}, "{}");
  EXPECT_TRUE(c->frames.empty());
}

TEST_F(WsServerTest, BroadcastSendsOneSharedFrameToKnownOpenSessions) {
  auto a = connect();
  auto b = connect();
  auto closed = connect();
  closed->open = false;
  // The unknown "ws-0" stands between two live sessions, so a broadcast that stopped at the first
  // id it cannot find would miss a.
  std::vector<std::string> ids{server_->sessionFor(b)->id(), "ws-0", server_->sessionFor(a)->id(),
                               server_->sessionFor(closed)->id()};
  std::string live = R"({"id":"","op":"network/live","payload":{},"type":"response"})";
  // Broadcasts may come from a thread other than the listener's. The join has to come before the
  // checks, which read `frames` without the lock and expect the sends to be done when broadcast()
  // returns.
  std::thread publisher([&] { server_->broadcast(ids, live); });
  publisher.join();
  ASSERT_EQ(a->frames.size(), 1u);
  ASSERT_EQ(b->frames.size(), 1u);
  EXPECT_TRUE(closed->frames.empty());
  // The live response is sent with its op as the key, whereas the event further down goes out with
  // an empty one.
  EXPECT_EQ(a->frames[0], std::make_pair(live, std::string("network/live")));
  EXPECT_EQ(*a->shared.begin(), *b->shared.begin());  // one frame for all

  std::string event = R"({"id":"","op":"device/update/completed","payload":{},"type":"event"})";
  server_->broadcast(ids, event);
  EXPECT_EQ(a->frames[1], std::make_pair(event, std::string()));
}

TEST_F(WsServerTest, SharedBroadcastsReachTheSessionsInOrderFromTheFanOutThread) {
  auto a = connect();
  auto b = connect();
  // One list object serves every call below, in the shared form broadcastShared() takes.
  auto ids = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{server_->sessionFor(a)->id(), "ws-0", server_->sessionFor(b)->id()});
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    // The running number makes each frame different, so a lost, doubled or swapped frame shows up
    // when the whole vectors are compared.
    sent.push_back(R"({"id":"","op":"device/update/completed","payload":{"n":)" +
                   std::to_string(i) + R"(},"type":"event"})");
    server_->broadcastShared(ids, std::make_shared<const std::string>(sent.back()));
  }
  // b comes after a in the list, so the wait looks at b and both are compared afterwards.
  ASSERT_TRUE(mx::test::waitUntil([&] { return b->texts().size() == sent.size(); }));
  EXPECT_EQ(a->texts(), sent);
  EXPECT_EQ(b->texts(), sent);
  EXPECT_EQ(a->shared, b->shared) << "one frame per broadcast for every session";

  // After a quiet second the thread no longer looks by itself: the next frame must wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  server_->broadcastShared(ids, std::make_shared<const std::string>("{\"late\":1}"));
  // The limit is kept to half a second so that a frame left lying in the queue fails the test.
  ASSERT_TRUE(mx::test::waitUntil([&] { return b->texts().size() == sent.size() + 1; },
                                  std::chrono::milliseconds(500)));
  EXPECT_EQ(b->texts().back(), "{\"late\":1}");

  // An empty list or no frame queues nothing; frames still queued when the server goes are
  // dropped without waiting for them.
  server_->broadcastShared(std::make_shared<const std::vector<std::string>>(), nullptr);
  for (int i = 0; i < 1000; ++i)
    server_->broadcastShared(ids, std::make_shared<const std::string>("{}"));
  // Destroyed here and not by the fixture, right behind the thousand frames, so that the queue may
  // still hold some of them.
  server_.reset();
}

TEST_F(WsServerTest, EveryTextFrameIsPayloadLoggedButAnAdaptersReplyIsNot) {
  mx::test::CapturedLogLines lines;
  // Replaces the fixture's server before connect(), because the connection has to belong to the
  // server that has the payload logger.
  server_ = std::make_shared<WsServer>(
      router_, store_, std::make_shared<WsPayloadLogger>(WsPayloadLogger::Options{}));
  // The adapter answers through the session itself; this is the reply that must leave no outbound
  // record.
  network_->onEnvelope = [](const std::shared_ptr<WsSession>& session, const WsEnvelope& e,
                            IWsSubscriptionStore&) {
    session->send(writeEnvelope(e.id, e.op, {}, "response"));
  };
  auto c = connect();
  text(c, R"({"type":"request","op":"network/live","id":"r1"})");
  text(c, "not json");
  server_->handleNewMessage(c, R"({"type":"request","op":"network/x"})", WsMessageType::Binary);
  // Two frames came back: the adapter's reply to r1 and the error for "not json". Two inbound
  // records match the two text frames, so an unreadable one is logged too and the binary one is
  // not.
  EXPECT_EQ(c->frames.size(), 2u);
  EXPECT_EQ(lines.linesWith("\"event\":\"ws.payload.inbound\"").size(), 2u);
  EXPECT_TRUE(lines.linesWith("ws.payload.outbound").empty());
}

}  // namespace
}  // namespace mx::ws
