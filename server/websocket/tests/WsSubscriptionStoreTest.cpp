/*
 * Checks the store of topic and session pairs on its own, without a server or sessions: ids are
 * plain strings here. The tests fix the limits on topic length and topics per session, what
 * unsubscribing and removing a session leave behind, and when the shared subscriber list is
 * replaced by a new one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "WsSubscriptionStore.h"

namespace mx::ws {
namespace {

// Works on its own copy. Used where several sessions may follow a topic, so that the tests do not
// depend on the order in which the store lists them.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WsSubscriptionStoreTest, TopicAndSessionLimits) {
  WsSubscriptionStore store;
  // The length limit is inclusive: 256 bytes are accepted and 257 are not. An empty topic or an
  // empty session id is refused as well.
  EXPECT_TRUE(store.subscribe(std::string(256, 't'), "ws-1"));
  EXPECT_FALSE(store.subscribe(std::string(257, 't'), "ws-1"));
  EXPECT_FALSE(store.subscribe("", "ws-1"));
  EXPECT_FALSE(store.subscribe("network/live", ""));
  // 256 bytes of two-byte characters are 128 characters: bytes count.
  std::string wide;
  // In UTF-8 "é" takes two bytes, so 129 of them make 258 bytes and are refused, although 129
  // characters would be well below 256.
  for (int i = 0; i < 129; ++i) wide += "é";
  EXPECT_FALSE(store.subscribe(wide, "ws-1"));
  EXPECT_TRUE(store.subscribers(std::string(257, 't')).empty());
}

TEST(WsSubscriptionStoreTest, AtMost128TopicsPerSessionAndRepeatsStayOnePair) {
  WsSubscriptionStore store;
  // Topics t/0 to t/127 fill the session's quota, so t/128 would be its 129th.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(store.subscribe("t/" + std::to_string(i), "ws-1"));
  EXPECT_FALSE(store.subscribe("t/128", "ws-1"));
  EXPECT_TRUE(store.subscribe("t/5", "ws-1"));    // already followed: still true
  EXPECT_TRUE(store.subscribe("t/128", "ws-2"));  // the limit is per session
  EXPECT_EQ(store.subscribers("t/5"), std::vector<std::string>{"ws-1"});
  EXPECT_TRUE(store.subscribers("t/128") == std::vector<std::string>{"ws-2"});

  store.removeSession("ws-1");
  EXPECT_TRUE(store.subscribers("t/5").empty());
  // A full set of new topics fits again, so removing the session cleared its count along with its
  // pairs.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(store.subscribe("u/" + std::to_string(i), "ws-1"));
  EXPECT_FALSE(store.subscribe("u/128", "ws-1"));
}

TEST(WsSubscriptionStoreTest, UnsubscribeAndRemovalLeaveNothingBehind) {
  WsSubscriptionStore store;
  EXPECT_TRUE(store.subscribe("network/live", "ws-1"));
  EXPECT_TRUE(store.subscribe("network/live", "ws-2"));
  EXPECT_TRUE(store.subscribe("server/status", "ws-1"));
  EXPECT_EQ(sorted(store.subscribers("network/live")), (std::vector<std::string>{"ws-1", "ws-2"}));

  // None of these three calls matches an existing pair, and they must leave the others as they
  // were.
  store.unsubscribe("network/live", "ws-3");  // never subscribed
  store.unsubscribe("other", "ws-1");
  store.removeSession("ws-9");
  EXPECT_EQ(sorted(store.subscribers("network/live")), (std::vector<std::string>{"ws-1", "ws-2"}));

  store.unsubscribe("network/live", "ws-2");
  store.unsubscribe("network/live", "ws-1");
  EXPECT_TRUE(store.subscribers("network/live").empty());
  EXPECT_EQ(store.subscribers("server/status"), std::vector<std::string>{"ws-1"});
  store.removeSession("ws-1");
  EXPECT_TRUE(store.subscribers("server/status").empty());
  // Unsubscribed to nothing, the session's 128 are free again.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(store.subscribe("t/" + std::to_string(i), "ws-1"));
}

TEST(WsSubscriptionStoreTest, SharedListStaysOneUntilTheTopicChanges) {
  WsSubscriptionStore store;
  // A topic nobody follows yields a pointer to an empty list, not null, so it can be dereferenced
  // without a check.
  EXPECT_TRUE(store.subscriberList("device/update/completed")->empty());
  ASSERT_TRUE(store.subscribe("device/update/completed", "ws-1"));
  ASSERT_TRUE(store.subscribe("server/status", "ws-2"));
  auto list = store.subscriberList("device/update/completed");
  EXPECT_EQ(*list, std::vector<std::string>{"ws-1"});
  // Comparing shared pointers compares addresses, so this holds only if both calls return the same
  // list object.
  EXPECT_EQ(store.subscriberList("device/update/completed"), list) << "no copy per call";

  struct Change {
    const char* what;
    std::function<void()> change;
    bool newList;
    std::vector<std::string> members;
  };
  // The rows run in order, each starting from the followers the one before left: ws-1, then both,
  // then ws-2, then none. Moving a row changes what the later ones must expect.
  const Change changes[] = {
      {"a repeated subscribe",
       [&] { store.subscribe("device/update/completed", "ws-1"); },
       false,
       {"ws-1"}},
      {"another topic changes",
       [&] { store.unsubscribe("server/status", "ws-2"); },
       false,
       {"ws-1"}},
      {"a second subscriber",
       [&] { store.subscribe("device/update/completed", "ws-2"); },
       true,
       {"ws-1", "ws-2"}},
      {"an unsubscribe",
       [&] { store.unsubscribe("device/update/completed", "ws-1"); },
       true,
       {"ws-2"}},
      {"the session goes", [&] { store.removeSession("ws-2"); }, true, {}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // Fetched anew in each round, so only this row's change is judged. Holding it also keeps the
    // old list alive, so a new list cannot turn up at the same address.
    auto before = store.subscriberList("device/update/completed");
    c.change();
    auto after = store.subscriberList("device/update/completed");
    EXPECT_EQ(after != before, c.newList);
    EXPECT_EQ(sorted(*after), c.members);
  }
  // A list already handed out is never changed under its holder.
  EXPECT_EQ(*list, std::vector<std::string>{"ws-1"});
}

}  // namespace
}  // namespace mx::ws
