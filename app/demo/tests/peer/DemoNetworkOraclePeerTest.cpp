// The hub's loss and jitter draws against an independent python3 oracle (mt19937_oracle.py):
// the standard MT19937 with its standard 32-bit seeding, and the two draws of the network.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DemoNetworkHub.h"
#include "OVX86NetworkLink.h"
#include "ProcessRunner.h"

namespace {

using mx::demo::DemoNetworkConditions;
using mx::demo::DemoNetworkEndpoint;
using mx::demo::DemoNetworkHub;

// Both sides use this count: oracle() writes it into each send line and hubAnswers() binds this
// many receivers, so the two answer lists line up index by index.
constexpr int kReceivers = 3;
constexpr uint16_t kPort = 6454;

std::string oraclePath() {
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  return std::string(source ? source : ".") + "/app/demo/tests/peer/mt19937_oracle.py";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// One step of a script that oracle() turns into text and hubAnswers() plays on a hub. For Send the
// conditions stay at their defaults and are not read.
struct Command {
  enum Kind { Conditions, Send } kind;
  DemoNetworkConditions conditions = {};
};

Command conditions(int64_t latency, int64_t jitter, double loss) {
  return {Command::Conditions, {latency, jitter, loss}};
}
Command send() { return {Command::Send}; }

std::vector<Command> repeat(const Command& command, int times) {
  return std::vector<Command>(size_t(times), command);
}

class OracleScript : public ::testing::Test {
 protected:
  void SetUp() override { MX_SKIP_WITHOUT_PROGRAM("python3"); }

  // What the oracle says about each receiver of each send: "drop" or "due DELAY".
  std::vector<std::string> oracle(const std::vector<Command>& script) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("mx-demo-oracle-" + std::to_string(::getpid()) + ".txt");
    {
      // The inner block closes the stream, which flushes the script to disk before python3 opens
      // it.
      std::ofstream out(path);
      // Seventeen significant digits bring any double back unchanged from text, so both sides
      // compare their draws with the same loss ratio. The default six digits could round a ratio.
      out.precision(17);
      for (const Command& command : script) {
        if (command.kind == Command::Conditions) {
          out << "conditions " << command.conditions.latencyMicros << ' '
              << command.conditions.jitterMicros << ' ' << command.conditions.lossRatio << '\n';
        } else {
          out << "send " << kReceivers << '\n';
        }
      }
    }
    const mx::test::ProcessResult result = mx::test::runProcess({"python3", oraclePath(), path});
    std::filesystem::remove(path);
    EXPECT_TRUE(result.ok()) << result.output;
    return lines(result.output);
  }

  // The same from the hub: one sender broadcasting to three receivers, bound in order.
  std::vector<std::string> hubAnswers(const std::vector<Command>& script) {
    int64_t now = 5'000'000'000;
    DemoNetworkHub hub([&] { return now; });
    std::vector<std::unique_ptr<OVX86NetworkLink>> links;
    for (int i = 0; i <= kReceivers; ++i) {
      auto& link = links.emplace_back(std::make_unique<OVX86NetworkLink>());
      link->setIp(IPv4::fromOctets(10, 0, 0, uint8_t(i + 1)));
      link->setSubnetMask(IPv4(0xffffff00u));
    }
    auto sender = hub.bind(links[0].get(), kPort);
    std::vector<std::shared_ptr<DemoNetworkEndpoint>> receivers;
    for (int i = 1; i <= kReceivers; ++i) receivers.push_back(hub.bind(links[i].get(), kPort));

    const std::vector<uint8_t> payload(530, 0x5A);
    std::vector<std::string> answers;
    for (const Command& command : script) {
      if (command.kind == Command::Conditions) {
        hub.setConditions(command.conditions);
        continue;
      }
      now += 1000;
      const int64_t sentAt = now;
      hub.deliver(sender.get(), sender->address(), kPort, IPv4(0xffffffffu), kPort, payload);
      for (const auto& receiver : receivers) {
        // The mailboxes are emptied after each send, so a queue holds either nothing, meaning this
        // copy was dropped, or this send's single copy.
        const std::vector<int64_t> due = receiver->queuedDueTimes();
        if (due.empty()) {
          answers.push_back("drop");
        } else {
          EXPECT_EQ(due.size(), 1u);
          // The clock counts a thousand units for each unit of the oracle's delay. A due time
          // 250000 after sentAt becomes "due 250", and a remainder would mean precision was lost
          // in the division below.
          EXPECT_EQ((due[0] - sentAt) % 1000, 0);
          answers.push_back("due " + std::to_string((due[0] - sentAt) / 1000));
        }
      }
      // At the largest possible time even the longest jitter is due, so no copy is left to be
      // mistaken for part of the next send.
      now = INT64_MAX;  // empties every mailbox (no callbacks)
      for (const auto& receiver : receivers) receiver->deliverDue();
      // Going back to the send time keeps the sends 1000 apart. Without it the next increment
      // would overflow the signed clock value.
      now = sentAt;
    }
    return answers;
  }

  void expectSameAsTheOracle(const std::vector<Command>& script) {
    const std::vector<std::string> expected = oracle(script);
    const std::vector<std::string> actual = hubAnswers(script);
    // The loop below indexes both lists by the length of one, so a difference in length has to end
    // the test here. Index 7 is reported as send 2, receiver 1.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
      ASSERT_EQ(actual[i], expected[i])
          << "send " << i / kReceivers << ", receiver " << i % kReceivers;
    }
  }
};

TEST_F(OracleScript, TheOracleIsTheStandardEngine) {
  const mx::test::ProcessResult result = mx::test::runProcess({"python3", oraclePath(), "check"});
  ASSERT_TRUE(result.ok()) << result.output;
  // The C++ standard names this value as the 10000th output of a default-constructed std::mt19937,
  // which ties the oracle to the standard engine and not to the hub.
  EXPECT_EQ(result.output, "4123659995\n");
}

TEST_F(OracleScript, DropsAndDueTimesOfAThousandSends) {
  std::vector<Command> script{conditions(0, 2000, 0.25)};
  auto sends = repeat(send(), 1000);
  script.insert(script.end(), sends.begin(), sends.end());
  const std::vector<std::string> expected = oracle(script);
  ASSERT_EQ(expected.size(), 3000u);
  const auto drops = std::count(expected.begin(), expected.end(), "drop");
  // Of 3000 copies 750 are expected to drop, with a standard deviation of about 24, so these
  // bounds lie some six deviations out. They catch an oracle that answers nearly the same for
  // everything, which a plain comparison could miss.
  EXPECT_GT(drops, 600) << "about a quarter of the copies are dropped";
  EXPECT_LT(drops, 900);
  expectSameAsTheOracle(script);
}

// A loss ratio of 1 still takes one uniform draw per receiver and 0 takes none: the jitter
// draws that follow show it. Latency adds to the jitter; the widest jitters use 64-bit words.
TEST_F(OracleScript, DrawsAreTakenOnlyWhereTheRulesSay) {
  std::vector<Command> script;
  auto add = [&](const Command& command, int times = 1) {
    auto commands = repeat(command, times);
    script.insert(script.end(), commands.begin(), commands.end());
  };
  add(conditions(0, 0, 1.0));
  add(send(), 7);
  add(conditions(250, 999, 0.0));
  add(send(), 5);
  add(conditions(0, 0, 0.0));
  add(send(), 5);
  add(conditions(-20, 1000, 2.0));  // everything dropped, one draw each
  add(send(), 3);
  add(conditions(0, 0xFFFFFFFE, 0.5));  // the widest 32-bit range
  add(send(), 20);
  // The range includes both ends, so it holds 2^32 values, one more than a 32-bit count can
  // express. The step above, with 2^32 - 1 values, is the last that fits.
  add(conditions(0, 0xFFFFFFFF, 0.0));  // the narrowest 64-bit range
  add(send(), 20);
  add(conditions(1000, 5'000'000'000'000, 0.1));
  add(send(), 20);
  // The range 0 to 0x80000000 holds 2^31 + 1 values, and only one whole copy of it fits into the
  // 2^32 results of a draw. The rest are drawn again, so a different rejection rule would shift
  // the draws that follow.
  add(conditions(0, 0x80000000, 0.75));  // about half of the 32-bit draws are rejected
  add(send(), 50);
  // A small range comes last: these sixty delays depend on both sides having used up the same
  // number of engine outputs in all the steps above.
  add(conditions(0, 6, 0.0));
  add(send(), 20);
  expectSameAsTheOracle(script);
}

}  // namespace
