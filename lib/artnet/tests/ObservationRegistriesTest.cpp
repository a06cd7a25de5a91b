// The universe registry and the controller tracker on an injected clock: windows, bounds,
// ignored senders, snapshots; then writers on four threads against readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ExternalControllerTracker.h"
#include "ObservedSource.h"
#include "ObservedUniverseRegistry.h"
#include "SocketLayerFakes.h"

namespace {

// Drives a registry of observed universes and a tracker of controllers through a table of
// scenarios, then puts both under concurrent load. Each table row has an act step that feeds
// frames and controller sightings into a fresh pair of records, and a check step that reads them
// back through snapshots. Both records read one hand-moved nanosecond clock, so ages come out
// exact and no row sleeps. The fixture registers this host's own address before a row runs, since
// the rows on ignored senders depend on it. The threaded test uses default-built records instead
// and checks only sizes that must hold under any interleaving.
constexpr int64_t kObservationMs = 1'000'000;
constexpr int64_t kObservationSecond = 1'000 * kObservationMs;
// In seconds, unlike the nanosecond clock: a window of 20 still admits an entry whose age is
// 20'000 ms.
constexpr int kWindow = 20;
constexpr IPv4 kOwnLink = IPv4::fromOctets(10, 9, 0, 1);

IPv4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPv4::fromOctets(a, b, c, d); }

// Both clock lambdas capture this, so a copied or moved Records would go on reading the clock of
// the object it came from. Build it in place and pass it by reference.
struct Records {
  // Starts at 1'000 s rather than 0 because a stamp of 0 counts as never seen. It is declared
  // first so that it is set before the two records that read it are built.
  int64_t now = 1'000 * kObservationSecond;
  ObservedUniverseRegistry universes{[this] { return now; }};
  ExternalControllerTracker tracker{[this] { return now; }};

  void frame(ObservedUniverseList list, uint16_t universe, uint16_t slots, IPv4 source,
             const ObservedSenderReport& report = {}) {
    universes.record(list, universe, slots, source, report);
  }
  // An sACN packet of `source` with its priority and the 64-byte name field.
  void sacn(uint16_t universe, IPv4 source, uint8_t priority, std::string_view name) {
    // Zero-filled, so a short name ends in zero bytes as it does in a padded packet field. A name
    // of 64 bytes leaves no terminator, and a longer one is cut at 64.
    std::array<uint8_t, 64> field{};
    std::copy_n(name.begin(), std::min(name.size(), field.size()), field.begin());
    // The span points into the local array, so the report's name is valid only until record
    // returns.
    frame(ObservedUniverseList::Sacn, universe, 512, source, {priority, std::span(field)});
  }
  // The caller must hold the tracker's mutex around touchController and supplies the time itself.
  // heard() calls snapshot without taking that mutex.
  void controller(ControllerProtocol protocol, IPv4 source, uint8_t flag = 0) {
    std::lock_guard lock(tracker.mutex());
    tracker.touchController(protocol, source, now, flag);
  }
  // Asks for sender detail, so that every entry carries a senders list running parallel to its
  // sources.
  ObservedUniverseSnapshot seen() const {
    return universes.snapshot(kWindow, ObservedSnapshotDetail::Senders);
  }
  ExternalControllerSnapshot heard() const { return tracker.snapshot(kWindow); }
};

// Keeps the order of the snapshot, so comparing the result with a literal checks the sorting as
// well as the membership.
std::vector<uint16_t> numbers(const std::vector<ObservedUniverse>& list) {
  std::vector<uint16_t> out;
  for (const ObservedUniverse& entry : list) out.push_back(entry.universe);
  return out;
}

// Each sender of an entry as "address priority name" ("-" where none is kept).
std::vector<std::string> senders(const ObservedUniverse& entry) {
  std::vector<std::string> out;
  // A fatal ASSERT cannot be used in a function that returns a value, so a length mismatch is
  // reported here and the loop stops at the shorter list to stay in range.
  EXPECT_EQ(entry.senders.size(), entry.sources.size());
  for (size_t i = 0; i < std::min(entry.senders.size(), entry.sources.size()); ++i) {
    const ObservedSender& sender = entry.senders[i];
    out.push_back(std::to_string(entry.sources[i].value() & 0xFF) + " " +
                  (sender.priority ? std::to_string(*sender.priority) : "-") + " " +
                  std::string(sender.nameText().value_or("-")));
  }
  return out;
}

std::vector<IPv4> addresses(const ExternalControllerProtocolSnapshot& sightings) {
  std::vector<IPv4> out;
  for (const ExternalControllerSeen& seen : sightings.controllers) out.push_back(seen.address);
  return out;
}

// The check step gets the records as const, so it can only read snapshots and cannot disturb what
// act set up. A fatal assertion in it leaves just that lambda.
struct Case {
  const char* name;
  std::function<void(Records&)> act;
  std::function<void(const Records&)> check;
};

// GoogleTest finds this overload by argument type and prints the row's sentence for a parameter,
// which matters because the generated test names hold only an index.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

const Case kCases[] = {
    {"20.000 s old is in the window, 20.001 s old is not",
     [](Records& r) {
       r.frame(ObservedUniverseList::ArtNet, 1, 512, ip(192, 168, 1, 20));
       r.now += kObservationMs;
       r.frame(ObservedUniverseList::ArtNet, 2, 512, ip(192, 168, 1, 20));
       r.controller(ControllerProtocol::ArtNet, ip(192, 168, 1, 21));
       // Universe 1 is now 20.001 s old, while universe 2 and the controller, both stamped 1 ms
       // later, are exactly 20.000 s old.
       r.now += 20 * kObservationSecond;
     },
     [](const Records& r) {
       const auto seen = r.seen();
       ASSERT_EQ(numbers(seen.artNet), std::vector<uint16_t>{2});
       EXPECT_EQ(seen.artNet[0].ageMs, 20'000);
       EXPECT_TRUE(r.heard().artNet.seen) << "the controller is exactly 20.000 s old";
       // One more second of window brings universe 1 back, so the 20 s snapshot filtered it out
       // and did not erase it.
       EXPECT_TRUE(r.universes.snapshot(21).artNet.size() == 2);
     }},
    {"a universe stamped at clock reading 0 counts as never seen",
     [](Records& r) {
       r.now = 0;
       r.frame(ObservedUniverseList::Sacn, 4, 512, ip(192, 168, 1, 20));
       // The frame is only 1 s old and well inside the window, so its zero stamp is the only
       // reason for it to be missing.
       r.now = kObservationSecond;
     },
     [](const Records& r) { EXPECT_TRUE(r.seen().sacn.empty()); }},
    {"a tenth source pushes out the first two; a listed source keeps its place",
     [](Records& r) {
       for (uint8_t i = 1; i <= 10; ++i)
         r.frame(ObservedUniverseList::ArtNet, 7, 512, ip(192, 168, 1, i));
       // With eight places, source 9 pushed out 1 and source 10 pushed out 2. Hearing 5 again must
       // not move it: the list stays 3, 4, 5 to 10 and does not become 3, 4, 6 to 10, 5.
       r.frame(ObservedUniverseList::ArtNet, 7, 512, ip(192, 168, 1, 5));
     },
     [](const Records& r) {
       std::vector<IPv4> expected;
       for (uint8_t i = 3; i <= 10; ++i) expected.push_back(ip(192, 168, 1, i));
       EXPECT_EQ(r.seen().artNet.at(0).sources, expected);
     }},
    {"the slot count follows the last frame; Sig-Net 0 keeps the one stored",
     [](Records& r) {
       r.frame(ObservedUniverseList::ArtNet, 1, 512, ip(192, 168, 1, 20));
       r.frame(ObservedUniverseList::ArtNet, 1, 24, ip(192, 168, 1, 20));
       r.frame(ObservedUniverseList::Signet, 9, 100, ip(192, 168, 1, 20));
       // A count of 0 leaves the 100 in place here, whereas the Art-Net count above drops from 512
       // to 24 with the newer frame.
       r.frame(ObservedUniverseList::Signet, 9, 0, ip(192, 168, 1, 20));
     },
     [](const Records& r) {
       const auto seen = r.seen();
       EXPECT_EQ(seen.artNet.at(0).slotCount, 24);
       EXPECT_EQ(seen.signet.at(0).slotCount, 100);
     }},
    {"lists come sorted by universe, each protocol apart",
     [](Records& r) {
       for (uint16_t universe : {300, 2, 70})
         r.frame(ObservedUniverseList::Sacn, universe, 512, ip(172, 16, 0, 9));
       r.frame(ObservedUniverseList::SignetPreview, 5, 16, ip(172, 16, 0, 9));
     },
     [](const Records& r) {
       const auto seen = r.seen();
       EXPECT_EQ(numbers(seen.sacn), (std::vector<uint16_t>{2, 70, 300}));
       EXPECT_TRUE(seen.artNet.empty());
       EXPECT_TRUE(seen.signet.empty());
       EXPECT_EQ(numbers(seen.signetPreview), std::vector<uint16_t>{5});
     }},
    {"loopback, no address, multicast and reserved, this host: both records unchanged",
     [](Records& r) {
       for (IPv4 source : {ip(127, 0, 0, 1), IPv4(), ip(224, 0, 0, 1), ip(239, 255, 0, 1),
                           ip(255, 255, 255, 255), kOwnLink}) {
         r.frame(ObservedUniverseList::ArtNet, 1, 512, source);
         r.frame(ObservedUniverseList::Sacn, 1, 512, source);
         // The writers leave this host's addresses out before they take the tracker's mutex;
         // the table refuses the others itself.
         if (!isIgnoredObservedSource(source)) r.controller(ControllerProtocol::ArtNet, source);
         // These calls go in without a check beforehand, so anySeen stays false only if the
         // tracker itself refuses the five addresses that are not this host's.
         if (source != kOwnLink) r.controller(ControllerProtocol::Llrp, source);
       }
     },
     [](const Records& r) {
       const auto seen = r.seen();
       EXPECT_TRUE(seen.artNet.empty());
       EXPECT_TRUE(seen.sacn.empty());
       EXPECT_FALSE(r.heard().anySeen);
       EXPECT_TRUE(isIgnoredObservedSource(kOwnLink));
     }},
    {"a receive path that left this host out itself: the unroutable addresses still refused",
     [](Records& r) {
       for (IPv4 source :
            {ip(127, 0, 0, 1), IPv4(), ip(224, 0, 0, 1), ip(255, 255, 255, 255), ip(10, 9, 0, 2)}) {
         r.frame(ObservedUniverseList::ArtNet, 1, 512, source, {.hostChecked = true});
         r.frame(ObservedUniverseList::Sacn, 2, 512, source, {.priority = 90, .hostChecked = true});
       }
     },
     [](const Records& r) {
       const auto seen = r.seen();
       ASSERT_EQ(seen.artNet.size(), 1u);
       EXPECT_EQ(seen.artNet[0].sources, std::vector<IPv4>{ip(10, 9, 0, 2)});
       ASSERT_EQ(seen.sacn.size(), 1u);
       EXPECT_EQ(senders(seen.sacn[0]), std::vector<std::string>{"2 90 -"});
     }},
    {"show networks above 127/8 are recorded",
     [](Records& r) {
       for (IPv4 source : {ip(192, 168, 1, 20), ip(172, 16, 0, 9), ip(128, 0, 0, 1),
                           ip(223, 255, 255, 254), ip(10, 9, 0, 2)}) {
         r.frame(ObservedUniverseList::ArtNet, 1, 512, source);
         r.controller(ControllerProtocol::Llrp, source);
       }
     },
     [](const Records& r) {
       EXPECT_EQ(r.seen().artNet.at(0).sources.size(), 5u);
       EXPECT_EQ(r.heard().llrp.controllers.size(), 5u);
     }},
    {"the ninth Art-Net controller evicts the one heard longest ago; LLRP is apart",
     [](Records& r) {
       r.controller(ControllerProtocol::Llrp, ip(192, 168, 2, 1));
       for (uint8_t i = 1; i <= 8; ++i) {
         r.controller(ControllerProtocol::ArtNet, ip(192, 168, 1, i), i == 4 ? 1 : 0);
         r.now += kObservationMs;
       }
       // Source 1 was stamped at 0 ms and is refreshed at 8 ms, which leaves source 2, stamped at
       // 1 ms, as the oldest when source 9 arrives at 9 ms.
       r.controller(ControllerProtocol::ArtNet, ip(192, 168, 1, 1));  // heard again
       r.now += kObservationMs;
       r.controller(ControllerProtocol::ArtNet, ip(192, 168, 1, 9));
     },
     [](const Records& r) {
       const auto heard = r.heard();
       std::vector<IPv4> expected{ip(192, 168, 1, 1)};
       for (uint8_t i = 3; i <= 9; ++i) expected.push_back(ip(192, 168, 1, i));
       EXPECT_EQ(addresses(heard.artNet), expected);
       EXPECT_EQ(addresses(heard.llrp), std::vector<IPv4>{ip(192, 168, 2, 1)});
       EXPECT_EQ(heard.artNet.lastSeenMsAgo, 0);
       // The LLRP controller was heard at 0 ms and the clock moved nine times by 1 ms. The Art-Net
       // eviction must not touch it, as each protocol has its own list.
       EXPECT_EQ(heard.llrp.lastSeenMsAgo, 9);
       // The list is now 1, 3, 4 and so on, so index 2 is the controller touched with flag 1.
       EXPECT_TRUE(heard.artNet.controllers.at(2).marked);  // 192.168.1.4
       EXPECT_FALSE(heard.llrp.controllers.at(0).marked);
       EXPECT_TRUE(heard.anySeen);
     }},
    {"nothing heard: inactive, age 0, empty lists", [](Records&) {},
     [](const Records& r) {
       const auto heard = r.heard();
       for (const auto* sightings : {&heard.artNet, &heard.llrp}) {
         EXPECT_FALSE(sightings->seen);
         // An age of 0 is also what a controller heard this very instant reports, so a reader must
         // look at seen before trusting the age.
         EXPECT_EQ(sightings->lastSeenMsAgo, 0);
         EXPECT_TRUE(sightings->controllers.empty());
       }
       EXPECT_FALSE(heard.anySeen);
       const auto seen = r.seen();
       EXPECT_TRUE(seen.artNet.empty() && seen.sacn.empty() && seen.signet.empty() &&
                   seen.signetPreview.empty());
     }},
    {"a discovery start clears all four universe lists",
     [](Records& r) {
       r.frame(ObservedUniverseList::ArtNet, 1, 512, ip(192, 168, 1, 20));
       r.frame(ObservedUniverseList::Sacn, 1, 512, ip(192, 168, 1, 20));
       r.frame(ObservedUniverseList::Signet, 1, 512, ip(192, 168, 1, 20));
       r.frame(ObservedUniverseList::SignetPreview, 1, 512, ip(192, 168, 1, 20));
       r.universes.clear();
     },
     [](const Records& r) {
       const auto seen = r.seen();
       EXPECT_TRUE(seen.artNet.empty() && seen.sacn.empty() && seen.signet.empty() &&
                   seen.signetPreview.empty());
     }},
    {"a Sig-Net entry goes with its last source; a preview entry goes whole",
     [](Records& r) {
       r.frame(ObservedUniverseList::Signet, 3, 512, ip(192, 168, 1, 20));
       r.frame(ObservedUniverseList::Signet, 3, 512, ip(192, 168, 1, 21));
       r.frame(ObservedUniverseList::Signet, 4, 512, ip(192, 168, 1, 20));
       r.frame(ObservedUniverseList::SignetPreview, 3, 8, ip(192, 168, 1, 20));
       // Universe 3 still has source 21 and survives. Universe 4 loses its only source in the next
       // call, and the entry goes with it.
       r.universes.forgetSource(ObservedUniverseList::Signet, 3, ip(192, 168, 1, 20));
       r.universes.forgetSource(ObservedUniverseList::Signet, 4, ip(192, 168, 1, 20));
       // The preview list shares the number 3 with the Sig-Net list, yet dropping it must leave
       // the Sig-Net entry alone.
       r.universes.forgetUniverse(ObservedUniverseList::SignetPreview, 3);
     },
     [](const Records& r) {
       const auto seen = r.seen();
       ASSERT_EQ(numbers(seen.signet), std::vector<uint16_t>{3});
       EXPECT_EQ(seen.signet[0].sources, std::vector<IPv4>{ip(192, 168, 1, 21)});
       EXPECT_TRUE(seen.signetPreview.empty());
     }},
    {"each sender keeps its last priority and name; a report without them keeps what it had",
     [](Records& r) {
       r.sacn(1, ip(10, 0, 0, 1), 100, "Desk");
       r.sacn(1, ip(10, 0, 0, 2), 50, "Backup");
       r.sacn(1, ip(10, 0, 0, 1), 150, "Desk B");
       // The same address already has a priority and a name under sACN. The Art-Net entry must
       // still show "1 - -", because sender details belong to one list and universe.
       r.frame(ObservedUniverseList::ArtNet, 1, 512, ip(10, 0, 0, 1));
       r.frame(ObservedUniverseList::Signet, 2, 512, ip(10, 0, 0, 3), {120, std::nullopt});
       r.frame(ObservedUniverseList::Signet, 2, 0, ip(10, 0, 0, 3));  // its node's announcement
       r.frame(ObservedUniverseList::Signet, 2, 512, ip(10, 0, 0, 3), {90, std::nullopt});
     },
     [](const Records& r) {
       const auto seen = r.seen();
       EXPECT_EQ(senders(seen.sacn.at(0)),
                 (std::vector<std::string>{"1 150 Desk B", "2 50 Backup"}));
       EXPECT_EQ(senders(seen.artNet.at(0)), std::vector<std::string>{"1 - -"});
       EXPECT_EQ(senders(seen.signet.at(0)), std::vector<std::string>{"3 90 -"});
     }},
    {"each sender's age is that of its own last frame, the entry's that of the universe's",
     [](Records& r) {
       r.sacn(1, ip(10, 0, 0, 1), 150, "Backup");
       r.sacn(1, ip(10, 0, 0, 2), 100, "Desk");
       r.now += 3 * kObservationSecond;
       r.sacn(1, ip(10, 0, 0, 2), 100, "Desk");
       // Sender 1 was last heard 3'500 ms ago and sender 2 500 ms ago. The entry takes the age of
       // its newest frame, 500 ms, even though that sender has the lower priority.
       r.now += 500 * kObservationMs;
     },
     [](const Records& r) {
       const ObservedUniverse entry = r.seen().sacn.at(0);
       EXPECT_EQ(entry.ageMs, 500);
       ASSERT_EQ(entry.senders.size(), 2u);
       EXPECT_EQ(entry.senders[0].ageMs, 3'500);
       EXPECT_EQ(entry.senders[1].ageMs, 500);
     }},
    {"a name ends at its first zero byte, fills 64 bytes without one, and keeps its bytes",
     [](Records& r) {
       // The explicit length of 9 carries the zero byte and the four bytes after it into the
       // field. Built from the plain literal, the view would end at "Desk".
       r.sacn(1, ip(10, 0, 0, 1), 100, std::string_view("Desk\0junk", 9));
       r.sacn(1, ip(10, 0, 0, 2), 100, std::string(64, 'n'));
       r.sacn(1, ip(10, 0, 0, 3), 100, "\xFF<b>\x1B[2J");
       r.sacn(1, ip(10, 0, 0, 4), 100, "");
       r.sacn(1, ip(10, 0, 0, 4), 100, "Late");  // a changed name replaces the stored one
       // Matching length must not be taken for an unchanged name: "Desk" and "Dusk" differ in one
       // byte only.
       r.sacn(1, ip(10, 0, 0, 1), 100, "Dusk");  // same length, other bytes
     },
     [](const Records& r) {
       const auto seen = r.seen();
       EXPECT_EQ(senders(seen.sacn.at(0)),
                 (std::vector<std::string>{"1 100 Dusk", "2 100 " + std::string(64, 'n'),
                                           "3 100 \xFF<b>\x1B[2J", "4 100 Late"}));
     }},
    {"pushed-out and forgotten senders take their priority and name with them",
     [](Records& r) {
       // Source 9 pushes out source 1. Priorities are 100 plus the last octet, so a detail left
       // behind when the sources shift shows up as a wrong pair, such as "2 101".
       for (uint8_t i = 1; i <= 9; ++i) r.sacn(1, ip(10, 0, 0, i), uint8_t(100 + i), "S");
       r.universes.forgetSource(ObservedUniverseList::Sacn, 1, ip(10, 0, 0, 5));
       r.universes.forgetSource(ObservedUniverseList::Sacn, 1, ip(10, 0, 0, 77));  // never heard
       // Forgetting source 5 left seven senders and the unknown 77 changed nothing, so source 10
       // takes the eighth place and pushes nobody out.
       r.sacn(1, ip(10, 0, 0, 10), 200, "New");
     },
     [](const Records& r) {
       EXPECT_EQ(senders(r.seen().sacn.at(0)),
                 (std::vector<std::string>{"2 102 S", "3 103 S", "4 104 S", "6 106 S", "7 107 S",
                                           "8 108 S", "9 109 S", "10 200 New"}));
     }},
};

class ObservationRegistries : public ::testing::TestWithParam<Case> {
 protected:
  // isIgnoredObservedSource takes nothing but an address, so what it knows of this host's links
  // has to come from state behind this fake. A new fixture per row keeps links from carrying over.
  fakes::FakeLinkManager links;
};

TEST_P(ObservationRegistries, Case) {
  // Must come before act: frames from kOwnLink are judged as they arrive, and without the link it
  // would pass for an ordinary sender.
  links.addLink("veth-test", kOwnLink, ip(255, 255, 255, 0));
  Records records;
  GetParam().act(records);
  GetParam().check(records);
}

// GoogleTest allows only letters, digits and underscores in these names, so the row sentences
// cannot serve. The index can, but inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, ObservationRegistries, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// Writers on the receive and tick threads while the live path, the monitor and a discovery
// start read and clear: no torn entry, bounds kept (the sanitizers watch the rest).
TEST(ObservationRegistriesThreads, FourWritersAgainstSnapshots) {
  ObservedUniverseRegistry universes;
  ExternalControllerTracker tracker;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop goes on changing it. Everything else is shared by
    // reference and has to outlive the threads.
    writers.emplace_back([&, w] {
      for (uint32_t i = 0; !stop.load(); ++i) {
        // Each writer cycles through 20 addresses in its own subnet. The two tracker writers thus
        // offer 20 controllers for eight places and keep evictions going.
        const IPv4 source = ip(192, 168, uint8_t(w), uint8_t(1 + i % 20));
        if (w == 0) {
          universes.record(ObservedUniverseList::ArtNet, uint16_t(i % 64), uint16_t(1 + i % 512),
                           source);
        } else if (w == 1) {
          // Names and priorities that change now and then, as sources are renamed.
          const std::array<uint8_t, 4> name{'S', uint8_t('0' + i % 7 / 3), 0, 'x'};
          universes.record(ObservedUniverseList::Sacn, uint16_t(i % 64), uint16_t(1 + i % 512),
                           source, {uint8_t(i % 5 * 50), std::span(name)});
        } else {
          // Both tracker writers contend for this mutex, and the main thread takes its snapshots
          // meanwhile without locking it here.
          std::lock_guard lock(tracker.mutex());
          tracker.touchController(w == 2 ? ControllerProtocol::ArtNet : ControllerProtocol::Llrp,
                                  source, monotonicNanos(), uint8_t(i & 1));
        }
      }
    });
  }
  for (int round = 0; round < 2'000; ++round) {
    const ObservedUniverseSnapshot seen = universes.snapshot(
        kWindow, round % 2 ? ObservedSnapshotDetail::Senders : ObservedSnapshotDetail::Sources);
    for (const auto* list : {&seen.artNet, &seen.sacn}) {
      // Writers use i % 64 as the universe, so more than 64 entries would mean that a universe is
      // listed twice.
      ASSERT_LE(list->size(), 64u);
      for (const ObservedUniverse& entry : *list) {
        ASSERT_LE(entry.sources.size(), 8u);
        // Only odd rounds ask for sender detail, so the parallel lists are compared only then.
        if (round % 2) {
          ASSERT_EQ(entry.senders.size(), entry.sources.size());
        }
      }
    }
    const ExternalControllerSnapshot heard = tracker.snapshot(kWindow);
    ASSERT_LE(heard.artNet.controllers.size(), 8u);
    ASSERT_LE(heard.llrp.controllers.size(), 8u);
    // Clears in rounds 0, 500, 1'000 and 1'500 while writers are still recording. The tracker is
    // left to run on.
    if (round % 500 == 0) universes.clear();
  }
  // Writers test the flag once per pass, so each finishes its current record before it leaves. The
  // joins must complete before the records they refer to go out of scope.
  stop = true;
  for (std::thread& writer : writers) writer.join();
}

}  // namespace
