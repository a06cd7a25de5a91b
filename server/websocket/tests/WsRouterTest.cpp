/*
 * Drives a WsRouter with recording fake adapters and a fake session, then reads back either the
 * log or the frame the session was sent. The fakes of a test write to one log, so a single vector
 * shows both which adapter was reached and in what order. The tests cover dispatch by op, the gate
 * predicate, adapters left null, closed or null sessions, and the order in which a close is passed
 * on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "WsFakes.h"
#include "WsRouter.h"
#include "WsSubscriptionStore.h"

namespace mx::ws {
namespace {

using test::FakeHandler;
using test::FakeSession;

class WsRouterTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHandler> handler(const char* name) {
    return std::make_shared<FakeHandler>(name, log_);
  }
  // What one envelope with `op` produced: the adapter that got it, or the error code sent.
  std::string outcome(WsRouter& router, const std::string& op) {
    // Both records are emptied first, so that the front() calls below read what this envelope
    // produced and nothing left by an earlier call on the same router.
    log_->clear();
    session_->sent.clear();
    router.route(session_, WsEnvelope{"id-1", "request", op, ""}, store_);
    if (!log_->empty()) return log_->front();
    if (session_->sent.empty()) return "nothing";
    auto frame = nlohmann::json::parse(session_->sent.front());
    // An error has to carry the id and op of its request. These are EXPECTs, so a mismatch is
    // reported and the code and message are still returned for the caller's comparison.
    EXPECT_EQ(frame["id"], "id-1");
    EXPECT_EQ(frame["op"], op);
    EXPECT_EQ(frame["type"], "error");
    return frame["payload"]["code"].get<std::string>() + ": " +
           frame["payload"]["message"].get<std::string>();
  }

  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  WsSubscriptionStore store_;
};

TEST_F(WsRouterTest, GateAndDispatchTable) {
  // The predicate captures both variables by reference, so the test can flip the gate and count
  // the questions without building a new router.
  bool active = false;
  int asked = 0;
  WsRouter router(handler("network"), handler("device"), handler("server"), [&] {
    ++asked;
    return active;
  });
  const std::string inactive = "runtime_inactive: Open a Rig before using this feature.";
  const std::string unknown = "UNKNOWN_OP: Unknown WS operation";
  struct Case {
    const char* op;
    std::string whileInactive;
    std::string whileActive;
  };
  // An adapter is picked by a case-sensitive prefix that includes the slash: "device/" is enough,
  // "network" is not. The ops that pass a closed gate match whole, so "server/status" passes while
  // "server/status/x" is held back. An op without an adapter is unknown in both columns, never
  // runtime_inactive.
  const Case cases[] = {
      {"network/live", inactive, "network network/live"},
      {"notifications/live", inactive, "network notifications/live"},
      {"device/identify", inactive, "device device/identify"},
      {"device/", inactive, "device device/"},
      {"server/settings", inactive, "server server/settings"},
      {"server/status", "server server/status", "server server/status"},
      {"server/config", "server server/config", "server server/config"},
      {"server/session/user/get", "server server/session/user/get",
       "server server/session/user/get"},
      {"server/session/user/post", "server server/session/user/post",
       "server server/session/user/post"},
      {"server/session/logs", "server server/session/logs", "server server/session/logs"},
      {"server/auth/state", "server server/auth/state", "server server/auth/state"},
      {"server/auth/offline-account", "server server/auth/offline-account",
       "server server/auth/offline-account"},
      {"server/auth/offline-login", "server server/auth/offline-login",
       "server server/auth/offline-login"},
      {"server/auth/offline-resume", "server server/auth/offline-resume",
       "server server/auth/offline-resume"},
      {"server/status/x", inactive, "server server/status/x"},
      {"Server/status", unknown, unknown},
      {"Network/live", unknown, unknown},
      {"session/logs", unknown, unknown},
      {"network", unknown, unknown},
      {"", unknown, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    active = false;
    EXPECT_EQ(outcome(router, c.op), c.whileInactive);
    active = true;
    EXPECT_EQ(outcome(router, c.op), c.whileActive);
  }
  // Asked once per envelope that the gate could close, never for the allow-list.
  asked = 0;
  // Of these three only the first asks. The second is on the allow-list and the third has no
  // adapter to guard, so the count ends at 1.
  outcome(router, "network/live");
  outcome(router, "server/status");
  outcome(router, "other/x");
  EXPECT_EQ(asked, 1);
}

TEST_F(WsRouterTest, NoPredicateGatesNothingAndAbsentAdaptersAreUnknown) {
  // A null predicate leaves the gate open, and an op whose adapter is null gets the same answer as
  // an unknown prefix.
  WsRouter router(handler("network"), nullptr, nullptr, nullptr);
  EXPECT_EQ(outcome(router, "network/live"), "network network/live");
  EXPECT_EQ(outcome(router, "notifications/live"), "network notifications/live");
  EXPECT_EQ(outcome(router, "device/identify"), "UNKNOWN_OP: Unknown WS operation");
  EXPECT_EQ(outcome(router, "server/status"), "UNKNOWN_OP: Unknown WS operation");
}

TEST_F(WsRouterTest, ClosedOrMissingSessionGetsNothing) {
  WsRouter router(handler("network"), handler("device"), handler("server"), [] { return false; });
  // With an open session these two ops would be answered runtime_inactive and UNKNOWN_OP, as the
  // table above shows; once it is closed not even the error frame is sent.
  session_->open = false;
  EXPECT_EQ(outcome(router, "network/live"), "nothing");
  EXPECT_EQ(outcome(router, "other"), "nothing");
  // outcome() emptied the log just before, so a log that is still empty shows that the null
  // session reached no adapter.
  router.route(nullptr, WsEnvelope{"", "request", "network/live", ""}, store_);
  EXPECT_TRUE(log_->empty());
}

TEST_F(WsRouterTest, CloseReachesNetworkThenDeviceThenServer) {
  WsRouter router(handler("network"), handler("device"), handler("server"), nullptr);
  router.onSessionClosed("ws-4");
  EXPECT_EQ(*log_, (std::vector<std::string>{"network closed ws-4", "device closed ws-4",
                                             "server closed ws-4"}));
  log_->clear();
  // Null adapters are skipped on close, and the one that is present is still told.
  WsRouter partial(nullptr, handler("device"), nullptr, nullptr);
  partial.onSessionClosed("ws-5");
  EXPECT_EQ(*log_, std::vector<std::string>{"device closed ws-5"});
}

}  // namespace
}  // namespace mx::ws
