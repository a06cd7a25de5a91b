// Seeded random and mutated datagrams through parsePacket under the sanitizers: every input
// lives in a heap block of exactly its size, so any read past it is reported.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "PacketWriter.h"
#include "ParsedPacket.h"
#include "PassphrasePolicy.h"
#include "Topic.h"

namespace signet {
namespace {

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = uint8_t(rng());
  return bytes;
}

// Goes through the real writer, so an unmutated result must parse. The payload has 0 to 5 TLVs
// with values of 0 to 299 bytes and random types.
std::vector<uint8_t> validDatagram(std::mt19937& rng, const std::array<uint8_t, 32>& key) {
  const EndpointAddress address{{uint8_t(rng()), 1, 2, 3, 4, uint8_t(rng())}, uint16_t(rng())};
  // The manager scope is 1 to 32 characters long, which covers path segments on both sides of 13,
  // where an option length starts to need an extension byte.
  const std::string uris[] = {pollUri("local"), nodeUri(address, "local"),
                              managerUri(address, std::string(1 + rng() % 32, 's')),
                              localNodeBeaconUri(address.tuid), buildUri("local", "level/9")};
  const std::string& uri = uris[rng() % std::size(uris)];
  PacketWriter payload;
  const size_t tlvCount = rng() % 6;
  for (size_t i = 0; i < tlvCount; ++i) {
    const size_t length = rng() % 300;
    payload.appendU16(uint16_t(rng()));
    payload.appendU16(uint16_t(length));
    payload.appendBytes(randomBytes(rng, length));
  }
  SecurityHeader header;
  const SenderId sender = {address.tuid[0], 1, 2, 3, 4, address.tuid[5], 0, 1};
  const uint8_t mode = rng() % 2 ? kSecurityModeSecure : kSecurityModeOpen;
  // The seal covers the URI and the payload, so the same two values have to be written below or a
  // secure datagram would fail verification.
  sealSecurityHeader(header, mode, sender, rng(), rng(), uri, payload.bytes(), key);
  PacketWriter writer;
  uint16_t last = 0;
  writer.writeHeader(uint16_t(rng()));
  writer.writeUriPath(uriPathSegments(uri), last);
  writer.writeSecurityOptions(header);
  writer.writePayload(payload.bytes());
  return writer.take();
}

// Applies 1 to 4 edits. The loop stops once the bytes are used up, because each case takes a
// remainder by the size and would divide by zero.
void mutate(std::mt19937& rng, std::vector<uint8_t>& bytes) {
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    switch (rng() % 5) {
      case 0:
        bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        bytes[rng() % bytes.size()] = uint8_t(rng());
        break;
      case 2:
        // The new size is at most one less than the old one, so this cuts off at least one byte
        // and may empty the input.
        bytes.resize(rng() % bytes.size());
        break;
      case 3:
        bytes.insert(bytes.begin() + rng() % bytes.size(), uint8_t(rng()));
        break;
      default:
        bytes.erase(bytes.begin() + rng() % bytes.size());
        break;
    }
  }
}

// Parses from an exactly sized heap copy and checks that every view lies inside it.
void parseExactly(const std::vector<uint8_t>& input, const std::array<uint8_t, 32>& key) {
  // A fresh block is used because a vector shortened by mutate can keep spare capacity, where an
  // overread could go unnoticed. An empty input gets one byte, so that its view still starts in a
  // real block.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  std::copy(input.begin(), input.end(), buffer.get());
  const ByteView datagram(buffer.get(), input.size());
  const std::optional<ParsedPacket> packet = parsePacket(datagram);
  if (!packet) return;
  const uint8_t* begin = datagram.data();
  const uint8_t* end = begin + datagram.size();
  // Empty views are exempt, since their pointer need not lie in the buffer. A failed assertion
  // here ends this helper but not the calling test's loop.
  ASSERT_TRUE(packet->payload.empty() || (packet->payload.data() >= begin &&
                                          packet->payload.data() + packet->payload.size() <= end));
  for (const Tlv& tlv : packet->tlvs)
    ASSERT_TRUE(tlv.value.empty() || (tlv.value.data() >= packet->payload.data() &&
                                      tlv.value.data() + tlv.value.size() <=
                                          packet->payload.data() + packet->payload.size()));
  ASSERT_LE(packet->security.hmacLength, kHmacSize);
  // The result is dropped because mutated input may rightly fail; the call is made for the memory
  // it reads.
  if (packet->security.securityMode == kSecurityModeSecure) packet->verify(key);
}

TEST(ParsePacketFuzzTest, RandomAndMutatedDatagramsStayInBounds) {
  std::mt19937 rng(0x5167'4e65);
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 3);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> input;
    // Of every four rounds one is random, one is a valid datagram left as it is and two are
    // mutated: 5000, 5000 and 10000 in all.
    if (round % 4 == 0) {
      input = randomBytes(rng, rng() % 1500);
      // Sets version 1 and type 1 and keeps the random token length: 0xA7 becomes 0x57. The second
      // byte is set to the POST code, so random input gets as far as the token and the options.
      if (!input.empty()) input[0] = 0x50 | (input[0] & 0x0F);  // past the version check
      if (input.size() > 1) input[1] = 0x02;
    } else {
      input = validDatagram(rng, key);
      if (round % 4 != 1) mutate(rng, input);
    }
    parseExactly(input, key);
    if (parsePacket(input)) ++accepted;
  }
  // The valid quarter parses; the mutations reach both outcomes.
  EXPECT_GT(accepted, 5000u);
  // More than 5000 needs an accepted round beyond the 5000 untouched ones. 15000 is the number of
  // valid and mutated rounds together, so staying below it shows that refusals happen too.
  EXPECT_LT(accepted, 15000u);
}

// Received paths and TUID segments reach the topic parser and the reason texts; passphrases
// come from the settings API. Each input lives in an exactly sized heap block.
TEST(ParsePacketFuzzTest, PathsAndPassphrasesFromRandomBytes) {
  std::mt19937 rng(0x7069'6e67);
  // Three well-formed topic paths, and a passphrase that ends in a two-byte UTF-8 character so
  // that bytes above 0x7F turn up.
  const std::string seeds[] = {"/sig-net/v1/local/node/ABCDEF012345/1",
                               "/sig-net/v1/local/node_beacon/abcdef012345",
                               "/sig-net/v1/local/level/63999", "Kx7-Pq2!Zm\xC3\xA9"};
  size_t parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> input;
    if (round % 3 == 0) {
      input = randomBytes(rng, rng() % 80);
    } else {
      const std::string& seed = seeds[rng() % std::size(seeds)];
      input.assign(seed.begin(), seed.end());
      mutate(rng, input);
    }
    std::unique_ptr<char[]> buffer(new char[input.size() + 1]);
    std::copy(input.begin(), input.end(), buffer.get());
    const std::string_view text(buffer.get(), input.size());
    const ByteView bytes(reinterpret_cast<const uint8_t*>(buffer.get()), input.size());
    // Each text must end in one of two ways: it parses and the topic keeps it unchanged, or there
    // is a reason text for the refusal.
    if (const std::optional<Topic> topic = parseTopic(text)) {
      ++parsed;
      ASSERT_EQ(topic->text, text);
      multicastAddressForTopic(text);
    } else {
      ASSERT_FALSE(describeUriProblem(text).empty());
    }
    tuidSegmentProblem(text);
    checkTuidSegment(bytes);
    const std::vector<std::string> problems = validatePassphrase(bytes);
    ASSERT_LE(problems.size(), 5u);
    hasSequentialRun(bytes);
  }
  // Without this floor the test would still pass if the parser refused everything and the
  // accepting branch never ran.
  EXPECT_GT(parsed, 100u);
}

}  // namespace
}  // namespace signet
