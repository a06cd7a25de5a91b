// One pass of the venue's five DMX generators, taken off the demo network by a test endpoint
// on the server's link, written to a pcap file with the server program's writer and decoded
// by tshark's Art-Net and E1.31 dissectors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../DemoRuntimeTestAccess.h"
#include "../DemoSceneFixtures.h"
#include "DemoRuntime.h"
#include "ProcessRunner.h"
#include "SimplePcapWriter.h"
#include "StringFunctions.h"

namespace {

using Json = nlohmann::json;
using namespace mx::demo;

// The first member named `key` anywhere below `node`, depth first.
const Json* find(const Json& node, const std::string& key) {
  if (node.is_object()) {
    // A json object iterates in sorted key order, so "first" means first by name, not by position
    // in the packet. A member's own key is tested before its subtree is searched. The result
    // points into the tree, which must outlive it.
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it.key() == key) return &*it;
      if (const Json* found = find(*it, key)) return found;
    }
  } else if (node.is_array()) {
    for (const Json& child : node) {
      if (const Json* found = find(child, key)) return found;
    }
  }
  return nullptr;
}

std::string text(const Json& layers, const std::string& key) {
  const Json* value = find(layers, key);
  // The marker names the absent key, so a failed comparison shows which field tshark did not
  // report.
  return value && value->is_string() ? value->get<std::string>() : "<missing " + key + ">";
}

// "00:01:ff" as bytes.
std::vector<int> hexBytes(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ':');) out.push_back(std::stoi(part, nullptr, 16));
  return out;
}

// The E1.31 data rows in decimal ("001-020:   0   1 | ..."), the header row skipped.
std::vector<int> sacnLevels(const Json& rows) {
  std::vector<int> out;
  for (const Json& row : rows) {
    const std::string line = row.get<std::string>();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only the part after the colon is read, or the "001-020" offsets would be taken for levels.
    // The bar is just a column divider: "001-020:   0   1 | 2" adds 0, 1 and 2.
    std::istringstream in(line.substr(colon + 1));
    for (std::string word; in >> word;) {
      if (word != "|") out.push_back(std::stoi(word));
    }
  }
  return out;
}

std::vector<int> expected(const Json& waveform, double t) {
  // Widened to int so that the levels compare directly with the decoded lists.
  const auto levels = waveformUniverseLevels(waveform, t);
  return {levels.begin(), levels.end()};
}

TEST(DmxGeneratorsTshark, OnePassDecodesAsArtDmxAndE131DataPackets) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  // The clock stands still for the whole test, so the waveform time is exact and a delayed
  // datagram would never fall due. The patch below therefore empties the scene's network
  // conditions.
  const int64_t monotonic = 9'000'000'000;
  const Json scene =
      demotest::patchedScene(R"([{"op": "replace", "path": "/network/conditions", "value": {}}])");
  DemoRuntime runtime(
      scene, "/tmp/marlix-demo-root",
      DemoRuntimeClocks{[&] { return monotonic; }, [] { return int64_t(1'700'000'000'000'000); }});
  DemoRuntimeTestAccess access(runtime);

  // The test's endpoints on the server's link see each datagram as the network carries it.
  std::vector<Datagram> taken;
  auto artNet = access.hub().bind(access.serverLink(), 6454);
  auto sacn = access.hub().bind(access.serverLink(), 5568);
  ASSERT_TRUE(artNet && sacn);
  // An sACN universe is carried in the last two octets of its multicast group, so universe 17
  // arrives on 239.255.0.17. The Art-Net endpoint joins nothing because its frames go to the
  // subnet's broadcast address.
  sacn->joinGroup(IPv4::fromOctets(239, 255, 0, 17));
  sacn->joinGroup(IPv4::fromOctets(239, 255, 0, 18));
  for (auto* endpoint : {artNet.get(), sacn.get()})
    endpoint->setReceiveCallback([&](const Datagram& datagram) { taken.push_back(datagram); });

  // Must come before the tick: an epoch two seconds back puts the generators at 2000 ms, the time
  // handed to expected() below.
  runtime.setSimulationEpochMicros(access.clock().nowMicros() - 2'000'000);
  runtime.tickDmxGenerators();
  artNet->deliverDue();
  sacn->deliverDue();
  ASSERT_EQ(taken.size(), 5u);

  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("mx-demo-generators-" + std::to_string(::getpid()) + ".pcap");
  {
    // The writer lives only in this block, so it is destroyed before tshark reads the file.
    SimplePcapWriter writer;
    ASSERT_TRUE(writer.open(path));
    uint64_t timestamp = 1'700'000'000'000'000;
    for (const Datagram& d : taken) {
      writer.writePacket(d.sourceIp.value(), d.destinationIp.value(), d.sourcePort,
                         d.destinationPort, d.payload, 1, timestamp++);
    }
  }
  const auto run =
      mx::test::runProcess({"tshark", "-r", path.string(), "-T", "json", "--no-duplicate-keys",
                            "--enable-heuristic", "acn", "-o", "acn.dmx_enable:TRUE", "-o",
                            "acn.dmx_display_view:Decimal", "-o", "acn.dmx_display_zeros:TRUE"});
  std::filesystem::remove(path);
  ASSERT_TRUE(run.ok()) << run.output;
  // Skips whatever was printed ahead of the JSON array.
  const size_t start = run.output.find('[');
  ASSERT_NE(start, std::string::npos) << run.output;
  const Json frames = Json::parse(run.output.substr(start));
  ASSERT_EQ(frames.size(), 5u);

  // The pointers refer to entries inside scene, which outlives the map.
  std::map<int, const Json*> generators;  // by universe
  for (const Json& entry : scene.at("dmxGenerators"))
    generators[entry.at("universe").get<int>()] = &entry;

  int artDmxFrames = 0, e131Frames = 0;
  for (const Json& frame : frames) {
    const Json& layers = frame.at("_source").at("layers");
    if (layers.contains("artnet")) {
      ++artDmxFrames;
      const int universe = std::stoi(text(layers, "artnet.output.universe"));
      SCOPED_TRACE("Art-Net universe " + std::to_string(universe));
      ASSERT_EQ(generators.count(universe), 1u);
      EXPECT_EQ(text(layers, "artnet.header.opcode"), "0x5000");
      EXPECT_EQ(text(layers, "artnet.header.protver"), "14");
      // A fresh runtime has made a single pass, so each universe is at its first sequence number;
      // the E1.31 branch expects the same.
      EXPECT_EQ(text(layers, "artnet.output.sequence"), "1");
      EXPECT_EQ(text(layers, "artnet.output.length"), "512");
      EXPECT_EQ(text(layers, "ip.dst"), "10.42.0.255");
      EXPECT_EQ(text(layers, "udp.dstport"), "6454");
      EXPECT_EQ(hexBytes(text(layers, "dmx_chan.data_filter")),
                expected(generators[universe]->at("waveform"), 2000));
    } else {
      ++e131Frames;
      ASSERT_TRUE(layers.contains("acn")) << layers.dump();
      const int universe = std::stoi(text(layers, "acn.dmx.universe"));
      SCOPED_TRACE("sACN universe " + std::to_string(universe));
      ASSERT_EQ(generators.count(universe), 1u);
      char cid[40];
      // The universe stands in hexadecimal at the head of the fourth group: 17 gives "1100" and 18
      // gives "1200". The 36 characters and the terminator fit in the buffer.
      std::snprintf(cid, sizeof cid, "4d584445-4d4f-0001-%02x00-000000000000", universe);
      EXPECT_EQ(text(layers, "acn.cid"), cid);
      EXPECT_EQ(text(layers, "acn.protocol_id"), "4");
      EXPECT_EQ(text(layers, "acn.dmx_vector"), "2");
      EXPECT_EQ(text(layers, "acn.dmx.source_name"), "Marlix Demo Venue");
      EXPECT_EQ(text(layers, "acn.dmx.priority"), "100");
      EXPECT_EQ(text(layers, "acn.dmx.seq_number"), "1");
      // E1.31 counts the start code as a slot, hence 512 levels plus one. Art-Net sends no start
      // code for its frames, so its length above is 512.
      EXPECT_EQ(text(layers, "acn.dmx.count"), "513");
      EXPECT_EQ(text(layers, "acn.dmx.start_code2"), "0");
      EXPECT_EQ(text(layers, "ip.dst"), "239.255.0." + std::to_string(universe));
      EXPECT_EQ(text(layers, "udp.dstport"), "5568");
      const Json* rows = find(layers, "acn.dmx.data");
      ASSERT_NE(rows, nullptr);
      EXPECT_EQ(sacnLevels(*rows), expected(generators[universe]->at("waveform"), 2000));
    }
  }
  // The loop checks each frame only against its own protocol, so these totals are what catches a
  // wrong mix among the five.
  EXPECT_EQ(artDmxFrames, 3);
  EXPECT_EQ(e131Frames, 2);
  access.hub().unbind(artNet);
  access.hub().unbind(sacn);
}

}  // namespace
