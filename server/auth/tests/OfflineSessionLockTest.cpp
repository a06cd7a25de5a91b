/*
 * Checks a lock that lets at most one account at a time hold the offline session. Table cases play
 * a list of acquire calls against a fresh lock and compare what was thrown and who holds it at the
 * end; further tests cover the refusal text, release, and threads that claim at once. A refusal
 * arrives as SessionLockedError, so a call that returns was allowed, though without a claim it
 * leaves a free lock free. No lock is shared between tests.
 */
#include <gtest/gtest.h>

#include <thread>

#include "AuthErrors.h"
#include "OfflineSessionLock.h"

using namespace mx::auth;

namespace {

const SessionIdentity kAlice{"uid-alice", "alice@example.com", false};
const SessionIdentity kGuest{"", "", true};

// One call of acquire: claim is its second argument, and throws tells whether SessionLockedError
// is expected.
struct Step {
  SessionIdentity identity;
  bool claim;
  bool throws;
};

// The steps run in order on one lock. When heldAfter is true the holder must be the identity of
// the first step, so a case in which a later step takes the lock does not fit this table.
struct Case {
  const char* what;
  bool enabled;
  std::vector<Step> steps;
  bool heldAfter;
};

TEST(OfflineSessionLockTest, AcquireFollowsTheLockRules) {
  const SessionIdentity bob{"uid-bob", "bob@example.com", false};
  // A match on uid or on e-mail alone is enough to pass as the holder, but empty texts do not
  // match each other: in the last case the second identity equals the first and is still refused.
  const std::vector<Case> cases = {
      {"disabled: nothing is taken or refused",
       false,
       {{kAlice, true, false}, {bob, true, false}},
       false},
      {"free without claim stays free", true, {{kAlice, false, false}}, false},
      {"free with claim is taken", true, {{kAlice, true, false}}, true},
      {"a guest never takes it", true, {{kGuest, true, false}}, false},
      {"a guest is refused while an account holds it",
       true,
       {{kAlice, true, false}, {kGuest, true, true}},
       true},
      {"the holder by uid alone passes",
       true,
       {{kAlice, true, false}, {{"uid-alice", "", false}, true, false}},
       true},
      {"the holder by e-mail alone passes",
       true,
       {{kAlice, true, false}, {{"", "alice@example.com", false}, false, false}},
       true},
      {"another account is refused, also without claim",
       true,
       {{kAlice, true, false}, {bob, false, true}},
       true},
      {"two identities without uid and e-mail are not the same",
       true,
       {{{"", "", false}, true, false}, {{"", "", false}, true, true}},
       true},
  };
  for (const Case& c : cases) {
    OfflineSessionLock lock(c.enabled);
    for (const Step& step : c.steps) {
      if (step.throws) {
        EXPECT_THROW(lock.acquire(step.identity, step.claim), SessionLockedError) << c.what;
      } else {
        EXPECT_NO_THROW(lock.acquire(step.identity, step.claim)) << c.what;
      }
    }
    EXPECT_EQ(lock.isHeld(), c.heldAfter) << c.what;
    const SessionIdentity expectedHolder =
        c.heldAfter ? c.steps.front().identity : SessionIdentity{};
    EXPECT_EQ(lock.holder(), expectedHolder) << c.what;
  }
}

// Lets holder take a fresh lock and returns the message that attempt then gets. A missing refusal
// comes back as a text of its own, so the comparison in the caller fails and shows what happened.
std::string refusal(const SessionIdentity& holder, const SessionIdentity& attempt) {
  OfflineSessionLock lock;
  lock.acquire(holder, true);
  try {
    lock.acquire(attempt, true);
  } catch (const SessionLockedError& error) {
    return error.what();
  }
  return "not refused";
}

TEST(OfflineSessionLockTest, TheRefusalNamesBothIdentitiesInTheirFourForms) {
  const std::string tail =
      " is already signed in on this Marlix server. Sign out that account or restart Marlix to "
      "sign in as a different user.";
  // The e-mail is preferred, then the uid, then "Another account" when both are empty; a guest is
  // "Guest access". The guest appears just as the one refused, since a guest cannot become the
  // holder.
  const std::vector<std::tuple<SessionIdentity, SessionIdentity, std::string>> cases = {
      {kAlice,
       {"uid-bob", "bob@example.com", false},
       "You tried to sign in as bob@example.com, but alice@example.com" + tail},
      {kAlice, kGuest, "You tried to sign in as Guest access, but alice@example.com" + tail},
      {{"uid-alice", "", false},
       {"uid-bob", "", false},
       "You tried to sign in as uid-bob, but uid-alice" + tail},
      {kAlice,
       {"", "", false},
       "You tried to sign in as Another account, but alice@example.com" + tail},
      {{"", "", false},
       kAlice,
       "You tried to sign in as alice@example.com, but Another account" + tail},
  };
  for (const auto& [holder, attempt, expected] : cases)
    EXPECT_EQ(refusal(holder, attempt), expected);
}

TEST(OfflineSessionLockTest, OnlyTheHolderReleasesIt) {
  OfflineSessionLock lock;
  EXPECT_FALSE(lock.release(kAlice));  // free
  lock.acquire(kAlice, true);
  EXPECT_FALSE(lock.release({"uid-bob", "bob@example.com", false}));
  EXPECT_FALSE(lock.release(kGuest));
  EXPECT_FALSE(lock.release({"uid-alice", "alice@example.com", true}));  // guest flag differs
  // Checked before the valid release, to show that the refused attempts above left the lock in
  // place.
  EXPECT_TRUE(lock.isHeld());
  EXPECT_TRUE(lock.release({"", "alice@example.com", false}));
  EXPECT_FALSE(lock.isHeld());
  EXPECT_FALSE(OfflineSessionLock(false).release(kAlice));
}

// Of many accounts claiming a free lock at once exactly one gets it; every other is refused.
TEST(OfflineSessionLockTest, ConcurrentClaimsLeaveOneHolder) {
  OfflineSessionLock lock;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  // i is captured by value because the loop changes it while the threads run; the lock and the
  // counter are captured by reference and outlive the threads through the join below.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const SessionIdentity identity{"uid-" + std::to_string(i), "", false};
      for (int round = 0; round < 200; ++round) {
        try {
          lock.acquire(identity, true);
        } catch (const SessionLockedError&) {
          ++refused;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(lock.isHeld());
  // The first claim to get through wins and nobody releases, so the count does not depend on
  // scheduling: the winner's 200 calls pass as the holder's, and the other seven threads are
  // refused 200 times each, 1,400 in all.
  EXPECT_EQ(refused.load(), 7 * 200);
}

}  // namespace
