#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PacketWriter.h"
#include "ParsedPacket.h"
#include "SignetTestBytes.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {
namespace {

using test::fromHex;
using test::toHex;

// ---- the table ----------------------------------------------------------------------------

struct ExpectedRow {
  uint16_t tid;
  char scope;  // R, E, B
  bool reportable;
  bool writable;
};

// Written from the manager side's description of the table (scope classes, readable and
// writable lists), independently of the node side's row order.
std::vector<ExpectedRow> expectedRows() {
  const std::vector<uint16_t> tids = {
      0x0001, 0x0002, 0x0003, 0x0101, 0x0102, 0x0103, 0x0201, 0x0202, 0x0203, 0x0204, 0x0301,
      0x0302, 0x0303, 0x0304, 0x0305, 0x0306, 0x0401, 0x0501, 0x0502, 0x0503, 0x0504, 0x0505,
      0x0506, 0x0581, 0x0582, 0x0583, 0x0584, 0x0585, 0x0601, 0x0602, 0x0603, 0x0604, 0x0605,
      0x0606, 0x0607, 0x0608, 0x0609, 0x060A, 0x060B, 0x060D, 0x0901, 0x0902, 0x0903, 0x0904,
      0x0905, 0x0906, 0x0907, 0x0908, 0x0909, 0x090A, 0x090B, 0x090C, 0xFF01, 0xFF02, 0xFF03};
  auto in = [](uint16_t t, uint16_t lo, uint16_t hi) { return t >= lo && t <= hi; };
  const std::set<uint16_t> writable = {0x0305, 0x0501, 0x0502, 0x0503, 0x0504, 0x0505, 0x0581,
                                       0x0582, 0x0583, 0x0584, 0x0605, 0x0606, 0x0901, 0x0902,
                                       0x0903, 0x0905, 0x0906, 0x0908, 0x0909, 0x090B};
  std::vector<ExpectedRow> rows;
  for (uint16_t t : tids) {
    char scope = 'R';
    if (in(t, 0x0001, 0x0003) || t == 0x0204 || t == 0x0301 || t == 0x0302) scope = 'B';
    if (in(t, 0x0101, 0x0103) || in(t, 0x0201, 0x0203) || in(t, 0x0303, 0x0306) ||
        in(t, 0x0901, 0x090C) || t == 0xFF03)
      scope = 'E';
    const bool readable = !(in(t, 0x0001, 0x0003) || in(t, 0x0101, 0x0204) ||
                            in(t, 0x0301, 0x0303) || t == 0x0401 || t == 0x060A);
    rows.push_back({t, scope, readable, writable.count(t) > 0});
  }
  return rows;
}

TEST(TlvCodecTest, TableHoldsTheFiftyFiveStandardTidsInOrder) {
  const auto table = tidTable();
  const auto expected = expectedRows();
  ASSERT_EQ(table.size(), expected.size());
  ASSERT_EQ(table.size(), 55u);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "TID 0x" << std::hex << expected[i].tid);
    EXPECT_EQ(tidValue(table[i].tid), expected[i].tid);
    const char scope = table[i].scope == TidScope::Root       ? 'R'
                       : table[i].scope == TidScope::Endpoint ? 'E'
                                                              : 'B';
    EXPECT_EQ(scope, expected[i].scope);
    EXPECT_EQ(table[i].reportable, expected[i].reportable);
    EXPECT_EQ(table[i].writable, expected[i].writable);
    if (i > 0) {
      EXPECT_LT(tidValue(table[i - 1].tid), tidValue(table[i].tid));
    }
    ASSERT_TRUE(findTid(expected[i].tid));
    EXPECT_EQ(tidValue(findTid(expected[i].tid)->tid), expected[i].tid);
  }
  // The manager side's scope classes are the enumeration's numbers.
  EXPECT_EQ(uint8_t(TidScope::Root), 0);
  EXPECT_EQ(uint8_t(TidScope::Endpoint), 1);
  EXPECT_EQ(uint8_t(TidScope::Both), 2);
  for (uint16_t unknown : {0x0000, 0x0004, 0x060C, 0x0600, 0x7FFF, 0x8000, 0xFE00, 0xFF00, 0xFF04})
    EXPECT_FALSE(isKnownTid(unknown)) << unknown;
  EXPECT_TRUE(isKnownTid(0xFF02));
}

// ---- readers --------------------------------------------------------------------------------

using Reader = std::function<bool(ByteView)>;

template <class F>
Reader accepts(F f) {
  return [f](ByteView v) { return f(v).has_value(); };
}

// Every TID that has a reader, keyed by TID.
const std::map<uint16_t, Reader>& readers() {
  static const std::map<uint16_t, Reader> table = {
      {0x0001, accepts(readPoll)},
      {0x0002, accepts(readNodeIdentity)},
      {0x0003, accepts(readChangeCount)},
      {0x0101, accepts(readLevels)},
      {0x0102, accepts(readSlotPriorities)},
      {0x0103, accepts(readPreviewLevels)},
      {0x0201, accepts(readSync)},
      {0x0203, accepts(readEndpointUniverseEntry)},
      {0x0303, accepts(readRdmRequestFlag)},
      {0x0304, accepts(readRdmTod)},
      {0x0305, accepts(readRdmConfig)},
      {0x0306, accepts(readRdmQueueState)},
      {0x0501, accepts(readMacAddress)},
      {0x0502, accepts(readIpv4Mode)},
      {0x0503, accepts(readIpv4Address)},
      {0x0504, accepts(readIpv4Netmask)},
      {0x0505, accepts(readIpv4Gateway)},
      {0x0506, accepts(readActiveIpv4)},
      {0x0581, accepts(readIpv6Mode)},
      {0x0582, accepts(readIpv6Address)},
      {0x0583, accepts(readIpv6PrefixLength)},
      {0x0584, accepts(readIpv6Gateway)},
      {0x0585, accepts(readActiveIpv6)},
      {0x0601, accepts(readSupportedTids)},
      {0x0602, accepts(readDataEndpointCount)},
      {0x0603, accepts(readRootByte)},
      {0x0604, accepts(readSoftwareVersion)},
      {0x0605, accepts(readDeviceLabel)},
      {0x0606, accepts(readRootMulticastMode)},
      {0x0607, accepts(readRootIdentify)},
      {0x0608, accepts(readRootStatus)},
      {0x0609, accepts(readRoles)},
      {0x060B, accepts(readModelDescription)},
      {0x060D, accepts(readOtwPort)},
      {0x0901, accepts(readEndpointUniverse)},
      {0x0902, accepts(readEndpointLabel)},
      {0x0903, accepts(readEndpointMulticast)},
      {0x0904, accepts(readEndpointCapabilities)},
      {0x0905, accepts(readEndpointDirection)},
      {0x0906, accepts(readInputPriorities)},
      {0x0907, accepts(readEndpointStatus)},
      {0x0908, accepts(readEndpointFailover)},
      {0x0909, accepts(readDmxTiming)},
      {0x090A, accepts(readMaximumRefresh)},
      {0x090B, accepts(readEndpointProtocol)},
      {0x090C, accepts(readEndpointIdentify)},
      {0xFF01, accepts(readSecurityEvent)},
      {0xFF02, accepts(readDiagnostic)},
      {0xFF03, accepts(readLevelFoldback)},
  };
  return table;
}

// Known TIDs that nothing reads (RDM frames are the RDM side's; Offboard is presence only).
const std::set<uint16_t> kNoReader = {0x0202, 0x0204, 0x0301, 0x0302, 0x0401, 0x060A};

std::string rep(const std::string& hexByte, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += hexByte;
  return out;
}

struct ReadCase {
  uint16_t tid;
  std::string value;
  bool accepted;
};

const std::string kPoll24 = "0A0B0C0D0E0F 0000 0000 000000000000 FFFFFFFFFFFF FFFF";
const std::string kV6 = rep("20", 16);

const std::vector<ReadCase>& readCases() {
  static const std::vector<ReadCase> cases = {
      {0x0001, kPoll24 + "03", true},
      {0x0001, kPoll24 + "04", false},
      {0x0001, kPoll24, false},
      {0x0001, kPoll24 + "0000", false},
      {0x0002, "0A0B0C0D0E0F 1234 0001 0007", true},
      {0x0002, "0A0B0C0D0E0F 1234 0001 00", false},
      {0x0003, "00 0102", true},
      {0x0003, "01 0102", false},
      {0x0003, "0001", false},
      {0x0101, "00", true},
      {0x0101, rep("FF", 512), true},
      {0x0101, "", false},
      {0x0101, rep("FF", 513), false},
      {0x0102, rep("C8", 512), true},
      {0x0102, "64 C9", false},
      {0x0102, "", false},
      {0x0103, "01", true},
      {0x0103, rep("00", 513), false},
      {0x0201, "", true},
      {0x0201, "00", false},
      {0x0203, "0001 01 00000000 0001", true},
      {0x0203, "F9FF 02 EFFFFFFF FF00", true},
      {0x0203, "0000 01 00000000 0001", false},
      {0x0203, "FA00 01 00000000 0001", false},
      {0x0203, "0001 03 00000000 0001", false},
      {0x0203, "0001 01 DFFFFFFF 0001", false},
      {0x0203, "0001 01 F0000000 0001", false},
      {0x0203, "0001 01 E0000000 0000", false},
      {0x0203, "0001 01 E0000000 FF01", false},
      {0x0203, "0001 01 E0000000 00", false},
      {0x0303, "01", true},
      {0x0303, "02", false},
      {0x0304, "0101", true},
      {0x0304, "0201", false},
      {0x0304, "0001", false},
      {0x0304, "01FF" + rep("0102030405FF", 225), true},
      {0x0304, "01FF" + rep("0102030405FF", 226), false},
      {0x0304, "0101 0102030405", false},
      {0x0305, "03", true},
      {0x0305, "04", false},
      {0x0306, "0505", true},
      {0x0306, "0506", false},
      {0x0306, "05", false},
      {0x0501, "020000000001", true},
      {0x0501, "0200000001", false},
      {0x0502, "01", true},
      {0x0502, "02", false},
      {0x0502, "0000", false},
      {0x0503, "0A000001", true},
      {0x0503, "0A0000", false},
      {0x0504, "FFFFFF00", true},
      {0x0504, "FFFFFF0000", false},
      {0x0505, "0A0000FE", true},
      {0x0505, "", false},
      {0x0506, "0A000001 FFFFFF00 0A0000FE", true},
      {0x0506, "0A000001 FFFFFF00", false},
      {0x0581, "02", true},
      {0x0581, "03", false},
      {0x0582, kV6, true},
      {0x0582, rep("20", 15), false},
      {0x0583, "80", true},
      {0x0583, "81", false},
      {0x0584, kV6, true},
      {0x0584, rep("20", 17), false},
      {0x0585, kV6 + "80" + kV6, true},
      {0x0585, kV6 + "81" + kV6, false},
      {0x0585, kV6 + "40" + rep("20", 15), false},
      {0x0601, "0605", true},
      {0x0601, rep("0605", 678), true},
      {0x0601, rep("0605", 679), false},
      {0x0601, "060506", false},
      {0x0601, "", false},
      {0x0602, "FF00", true},
      {0x0602, "FF01", false},
      {0x0602, "00", false},
      {0x0603, "FF", true},
      {0x0603, "", false},
      {0x0604, "00010002", true},
      {0x0604, "00010002 312E32", true},
      {0x0604, "00010002" + rep("41", 64), true},
      {0x0604, "00010002" + rep("41", 65), false},
      {0x0604, "000100", false},
      {0x0604, "00010002 C328", false},
      {0x0605, "00", true},
      {0x0605, "00 426172", true},
      {0x0605, "00" + rep("41", 64), true},
      {0x0605, "00" + rep("41", 65), false},
      // The bare text standard nodes send, empty when they have no label; a zero byte can
      // only be the prefix, so the two forms never overlap.
      {0x0605, "41", true},
      {0x0605, "", true},
      {0x0605, rep("41", 64), true},
      {0x0605, rep("41", 65), false},
      {0x0605, "C328", false},
      {0x0605, "4100", false},
      {0x0605, "00 C328", false},
      {0x0605, "00 4100", false},
      {0x0605, "00 00", false},
      {0x0606, "01", true},
      {0x0606, "02", false},
      {0x0607, "04", true},
      {0x0607, "05", false},
      {0x0608, "0000000F", true},
      {0x0608, "00000010", false},
      {0x0609, "0000008F", true},
      {0x0609, "000000CF", true},
      {0x0609, "00000010", false},
      {0x0609, "000001CF", false},
      // One byte, as standard nodes send the role bits.
      {0x0609, "81", true},
      {0x0609, "10", false},
      {0x0609, "0081", false},
      {0x0609, "000081", false},
      {0x0609, "0000000081", false},
      {0x060B, "00 4D6F64656C", true},
      {0x060B, "4D6F64656C", true},
      {0x060B, "01 00 4D", false},
      {0x060D, "1633 1F", true},
      {0x060D, "1633 20", false},
      {0x060D, "1633", false},
      {0x0901, "0000", true},
      {0x0901, "F9FF", true},
      {0x0901, "FA00", false},
      {0x0902, "00 4C", true},
      {0x0902, "00 FF", false},
      {0x0902, "4C", true},
      {0x0902, "FF", false},
      {0x0903, "00000000", true},
      {0x0903, "E0000000", true},
      {0x0903, "EFFFFFFF", true},
      {0x0903, "DFFFFFFF", false},
      {0x0903, "F0000000", false},
      {0x0903, "00000001", false},
      {0x0904, "0000001F", true},
      {0x0904, "00000020", false},
      {0x0904, "1F", true},
      {0x0904, "20", false},
      {0x0904, "000C", false},
      {0x0904, "", false},
      {0x0905, "07", true},
      {0x0905, "08", false},
      {0x0906, "96", true},
      {0x0906, "0A141E", true},
      {0x0906, rep("C8", 512), true},
      {0x0906, "0A C9 1E", false},
      {0x0906, rep("00", 513), false},
      {0x0906, "", false},
      {0x0907, "0000007F", true},
      {0x0907, "00000080", false},
      {0x0908, "03 0007", true},
      {0x0908, "03 0000", false},
      {0x0908, "00 0000", true},
      {0x0908, "04 0000", true},
      {0x0908, "05 0001", false},
      {0x0908, "03 00", false},
      {0x0909, "0102", true},
      {0x0909, "0202", false},
      {0x0909, "0103", false},
      {0x090A, "1E", true},
      {0x090A, "FA", true},
      {0x090A, "FB", false},
      {0x090B, "02", true},
      {0x090B, "03", false},
      {0x090C, "02", true},
      {0x090C, "03", false},
      {0xFF01, "0001 00000005 00 00000000", true},
      {0xFF01, "0008 00000005 01 0A000001", true},
      {0xFF01, "0008 00000005 02" + kV6, true},
      {0xFF01, "0000 00000005 01 0A000001", false},
      {0xFF01, "0009 00000005 01 0A000001", false},
      {0xFF01, "0001 00000005 01" + kV6, false},
      {0xFF01, "0001 00000005 02 0A000001", false},
      {0xFF01, "0001 00000005 03 0A000001", false},
      {0xFF01, "0001 00000005 01 0A0000", false},
      {0xFF02, "41", true},
      {0xFF02, rep("41", 64), true},
      {0xFF02, rep("41", 65), false},
      {0xFF02, "", false},
      {0xFF02, "E282AC", true},
      {0xFF02, "E282", false},
      {0xFF03, "00", true},
      {0xFF03, rep("01", 512), true},
      {0xFF03, rep("01", 513), false},
      {0xFF03, "", false},
  };
  return cases;
}

TEST(TlvCodecTest, ReadersCheckLengthsAndRanges) {
  std::set<uint16_t> accepted, refused;
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(testing::Message() << "TID 0x" << std::hex << c.tid << " value " << c.value);
    ASSERT_TRUE(readers().count(c.tid));
    const std::vector<uint8_t> value = fromHex(c.value);
    EXPECT_EQ(readers().at(c.tid)(value), c.accepted);
    (c.accepted ? accepted : refused).insert(c.tid);
  }
  // Every reader of the table is tried both ways; every known TID has a reader or none on
  // purpose.
  for (const TidInfo& info : tidTable()) {
    const uint16_t tid = tidValue(info.tid);
    if (kNoReader.count(tid)) {
      EXPECT_FALSE(readers().count(tid)) << tid;
      continue;
    }
    EXPECT_TRUE(readers().count(tid)) << tid;
    EXPECT_TRUE(accepted.count(tid)) << "no accepted case for TID " << tid;
    if (tid != 0x0603) {
      EXPECT_TRUE(refused.count(tid)) << "no refused case for TID " << tid;
    }
  }
  EXPECT_EQ(readers().size() + kNoReader.size(), kTidCount);
}

TEST(TlvCodecTest, ReadersDecodeTheirValues) {
  auto v = [](const std::string& hex) { return fromHex(hex); };
  EXPECT_EQ(*readDataEndpointCount(v("FF00")), 65280);
  EXPECT_EQ(*readDeviceLabel(v("00")), "");
  EXPECT_EQ(*readDeviceLabel(v("00 426172")), "Bar");

  const auto single = readInputPriorities(v("96"));
  ASSERT_TRUE(single);
  for (uint8_t p : *single) EXPECT_EQ(p, 150);
  const auto three = readInputPriorities(v("0A141E"));
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)[0], 10);
  EXPECT_EQ((*three)[1], 20);
  EXPECT_EQ((*three)[2], 30);
  for (size_t i = 3; i < 512; ++i) EXPECT_EQ((*three)[i], 0) << i;

  const auto identity = readNodeIdentity(v("0A0B0C0D0E0F 1234 0056 0007"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->tuid, (Tuid{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(identity->soem, 0x12340056u);
  EXPECT_EQ(identity->changeCount, 7);

  const auto entry = readEndpointUniverseEntry(v("0102 02 EFFE0001 0003"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->universe, 0x0102);
  EXPECT_EQ(entry->mode, 2);
  EXPECT_EQ(entry->multicastAddress, 0xEFFE0001u);
  EXPECT_EQ(entry->endpoint, 3);

  const auto tod = readRdmTod(v("0102 7A7000000001 7A7000000002"));
  ASSERT_TRUE(tod);
  EXPECT_EQ(tod->page, 1);
  EXPECT_EQ(tod->pageCount, 2);
  ASSERT_EQ(tod->uids.size(), 2u);
  EXPECT_EQ(tod->uids[1], (RdmUidBytes{0x7A, 0x70, 0, 0, 0, 2}));

  const auto family0 = readSecurityEvent(v("0002 0000000A 00 00000000"));
  ASSERT_TRUE(family0);
  EXPECT_EQ(family0->code, 2);
  EXPECT_EQ(family0->count, 10u);
  EXPECT_EQ(family0->addressLength, 0);
  const auto family1 = readSecurityEvent(v("0002 0000000A 01 0A000001"));
  ASSERT_TRUE(family1);
  EXPECT_EQ(family1->addressLength, 4);
  EXPECT_EQ(family1->address[3], 1);

  EXPECT_EQ(*readIpv4Address(v("0A000001")), 0x0A000001u);
  EXPECT_EQ(readSupportedTids(v("0605 0609"))->at(1), 0x0609);
  const auto version = readSoftwareVersion(v("00010002 312E32"));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, 0x00010002u);
  EXPECT_EQ(version->label, "1.2");
  const auto poll = readPoll(fromHex(kPoll24 + "02"));
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->soem, 0u);
  EXPECT_EQ(poll->targetEndpoint, 0xFFFF);
  EXPECT_EQ(poll->tuidRangeHigh, (Tuid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(poll->queryLevel, 2);
}

// ---- writers --------------------------------------------------------------------------------

struct WriteCase {
  const char* what;
  std::function<bool(PacketWriter&)> write;
  std::optional<std::string> tlv;  // the whole TLV written, or nothing when refused
};

const Tuid kTuid = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const Ipv6AddressBytes kAddress6 = [] {
  Ipv6AddressBytes a;
  a.fill(0x20);
  return a;
}();

std::vector<uint8_t> bytesOf(size_t count, uint8_t value) {
  return std::vector<uint8_t>(count, value);
}

std::vector<WriteCase> writeCases() {
  const std::vector<RdmUidBytes> uids200(200, RdmUidBytes{1, 2, 3, 4, 5, 6});
  const std::vector<RdmUidBytes> uids201(201, RdmUidBytes{1, 2, 3, 4, 5, 6});
  const std::vector<uint16_t> tids678(678, 0x0605);
  const std::vector<uint16_t> tids679(679, 0x0605);
  const std::string text64(64, 'A');
  const std::string text65(65, 'A');
  const Tuid all = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return {
      {"DataEndpointCount 3", [](auto& w) { return w.writeDataEndpointCount(3); },
       "0602 0002 0003"},
      {"DataEndpointCount 65280", [](auto& w) { return w.writeDataEndpointCount(65280); },
       "0602 0002 FF00"},
      {"DataEndpointCount 65281", [](auto& w) { return w.writeDataEndpointCount(65281); },
       std::nullopt},
      {"RootMulticastMode 1", [](auto& w) { return w.writeRootMulticastMode(1); }, "0606 0001 01"},
      {"RootMulticastMode 2", [](auto& w) { return w.writeRootMulticastMode(2); }, std::nullopt},
      {"DeviceLabel Bar", [](auto& w) { return w.writeDeviceLabel("Bar"); }, "0605 0004 00 426172"},
      {"DeviceLabel empty", [](auto& w) { return w.writeDeviceLabel(""); }, "0605 0001 00"},
      {"DeviceLabel 64", [=](auto& w) { return w.writeDeviceLabel(text64); },
       "0605 0041 00" + rep("41", 64)},
      {"DeviceLabel 65", [=](auto& w) { return w.writeDeviceLabel(text65); }, std::nullopt},
      {"DeviceLabel C3 28", [](auto& w) { return w.writeDeviceLabel("\xC3\x28"); }, std::nullopt},
      {"ModelDescription", [](auto& w) { return w.writeModelDescription("M"); }, "060B 0002 00 4D"},
      {"ModelDescription zero byte",
       [](auto& w) { return w.writeModelDescription(std::string_view("A\0", 2)); }, std::nullopt},
      {"EndpointLabel", [](auto& w) { return w.writeEndpointLabel("\xC3\xA9"); },
       "0902 0003 00 C3A9"},
      {"EndpointLabel truncated UTF-8", [](auto& w) { return w.writeEndpointLabel("\xE2\x82"); },
       std::nullopt},
      {"Poll", [=](auto& w) { return w.writePoll(kTuid, 0x1234, 0x0056, Tuid{}, all, 0xFFFF, 3); },
       "0001 0019 0A0B0C0D0E0F 1234 0056 000000000000 FFFFFFFFFFFF FFFF 03"},
      {"Poll level 4", [=](auto& w) { return w.writePoll(kTuid, 0, 0, Tuid{}, all, 0, 4); },
       std::nullopt},
      {"NodeIdentity", [=](auto& w) { return w.writeNodeIdentity(kTuid, 0x1234, 0x0056, 7); },
       "0002 000C 0A0B0C0D0E0F 1234 0056 0007"},
      {"ChangeCount", [](auto& w) { return w.writeChangeCount(0x0102); }, "0003 0003 00 0102"},
      {"RdmTod 1 of 1 empty", [](auto& w) { return w.writeRdmTod(1, 1, {}); }, "0304 0002 0101"},
      {"RdmTod 200 UIDs", [=](auto& w) { return w.writeRdmTod(1, 1, uids200); },
       "0304 04B2 0101" + rep("010203040506", 200)},
      {"RdmTod 201 UIDs", [=](auto& w) { return w.writeRdmTod(1, 1, uids201); }, std::nullopt},
      {"RdmTod page 0", [](auto& w) { return w.writeRdmTod(0, 1, {}); }, std::nullopt},
      {"RdmTod page 2 of 1", [](auto& w) { return w.writeRdmTod(2, 1, {}); }, std::nullopt},
      {"RdmConfig 3", [](auto& w) { return w.writeRdmConfig(3); }, "0305 0001 03"},
      {"RdmConfig 4", [](auto& w) { return w.writeRdmConfig(4); }, std::nullopt},
      {"RdmQueueState 5 5", [](auto& w) { return w.writeRdmQueueState(5, 5); }, "0306 0002 0505"},
      {"RdmQueueState 5 6", [](auto& w) { return w.writeRdmQueueState(5, 6); }, std::nullopt},
      {"MacAddress",
       [](auto& w) {
         return w.writeMacAddress({2, 0, 0, 0, 0, 1});
       },
       "0501 0006 020000000001"},
      {"Ipv4Mode 1", [](auto& w) { return w.writeIpv4Mode(1); }, "0502 0001 01"},
      {"Ipv4Mode 2", [](auto& w) { return w.writeIpv4Mode(2); }, std::nullopt},
      {"Ipv4Address", [](auto& w) { return w.writeIpv4Address(0x0A000001); }, "0503 0004 0A000001"},
      {"Ipv4Netmask", [](auto& w) { return w.writeIpv4Netmask(0xFFFFFF00); }, "0504 0004 FFFFFF00"},
      {"Ipv4Gateway", [](auto& w) { return w.writeIpv4Gateway(0x0A0000FE); }, "0505 0004 0A0000FE"},
      {"ActiveIpv4", [](auto& w) { return w.writeActiveIpv4(0x0A000001, 0xFFFFFF00, 0x0A0000FE); },
       "0506 000C 0A000001 FFFFFF00 0A0000FE"},
      {"Ipv6Mode 2", [](auto& w) { return w.writeIpv6Mode(2); }, "0581 0001 02"},
      {"Ipv6Mode 3", [](auto& w) { return w.writeIpv6Mode(3); }, std::nullopt},
      {"Ipv6Address", [](auto& w) { return w.writeIpv6Address(kAddress6); },
       "0582 0010" + rep("20", 16)},
      {"Ipv6PrefixLength 128", [](auto& w) { return w.writeIpv6PrefixLength(128); },
       "0583 0001 80"},
      {"Ipv6PrefixLength 129", [](auto& w) { return w.writeIpv6PrefixLength(129); }, std::nullopt},
      {"Ipv6Gateway", [](auto& w) { return w.writeIpv6Gateway(kAddress6); },
       "0584 0010" + rep("20", 16)},
      {"ActiveIpv6", [](auto& w) { return w.writeActiveIpv6(kAddress6, 64, kAddress6); },
       "0585 0021" + rep("20", 16) + "40" + rep("20", 16)},
      {"ActiveIpv6 prefix 129",
       [](auto& w) { return w.writeActiveIpv6(kAddress6, 129, kAddress6); }, std::nullopt},
      {"SupportedTids 678", [=](auto& w) { return w.writeSupportedTids(tids678); },
       "0601 054C" + rep("0605", 678)},
      {"SupportedTids 679", [=](auto& w) { return w.writeSupportedTids(tids679); }, std::nullopt},
      {"SupportedTids none", [](auto& w) { return w.writeSupportedTids({}); }, std::nullopt},
      {"RootByte", [](auto& w) { return w.writeRootByte(0xA5); }, "0603 0001 A5"},
      {"SoftwareVersion", [](auto& w) { return w.writeSoftwareVersion(0x00010002, "1.2"); },
       "0604 0007 00010002 312E32"},
      {"SoftwareVersion no label", [](auto& w) { return w.writeSoftwareVersion(5, ""); },
       "0604 0004 00000005"},
      {"SoftwareVersion 65", [=](auto& w) { return w.writeSoftwareVersion(1, text65); },
       std::nullopt},
      {"RootIdentify 4", [](auto& w) { return w.writeRootIdentify(4); }, "0607 0001 04"},
      {"RootIdentify 5", [](auto& w) { return w.writeRootIdentify(5); }, std::nullopt},
      {"RootStatus 15", [](auto& w) { return w.writeRootStatus(15); }, "0608 0004 0000000F"},
      {"RootStatus 16", [](auto& w) { return w.writeRootStatus(16); }, std::nullopt},
      {"Roles 0x8F", [](auto& w) { return w.writeRoles(0x8F); }, "0609 0004 0000008F"},
      {"Roles 0x10", [](auto& w) { return w.writeRoles(0x10); }, std::nullopt},
      {"OtwPort", [](auto& w) { return w.writeOtwPort(0x1633, 31); }, "060D 0003 1633 1F"},
      {"OtwPort bits 32", [](auto& w) { return w.writeOtwPort(0x1633, 32); }, std::nullopt},
      {"EndpointUniverse 0", [](auto& w) { return w.writeEndpointUniverse(0); }, "0901 0002 0000"},
      {"EndpointUniverse 63999", [](auto& w) { return w.writeEndpointUniverse(63999); },
       "0901 0002 F9FF"},
      {"EndpointUniverse 64000", [](auto& w) { return w.writeEndpointUniverse(64000); },
       std::nullopt},
      {"EndpointMulticast 0", [](auto& w) { return w.writeEndpointMulticast(0); },
       "0903 0004 00000000"},
      {"EndpointMulticast 239.255.255.255",
       [](auto& w) { return w.writeEndpointMulticast(0xEFFFFFFF); }, "0903 0004 EFFFFFFF"},
      {"EndpointMulticast 223.255.255.255",
       [](auto& w) { return w.writeEndpointMulticast(0xDFFFFFFF); }, std::nullopt},
      {"EndpointMulticast 240.0.0.0", [](auto& w) { return w.writeEndpointMulticast(0xF0000000); },
       std::nullopt},
      {"EndpointCapabilities 31", [](auto& w) { return w.writeEndpointCapabilities(31); },
       "0904 0004 0000001F"},
      {"EndpointCapabilities 32", [](auto& w) { return w.writeEndpointCapabilities(32); },
       std::nullopt},
      {"EndpointDirection 7", [](auto& w) { return w.writeEndpointDirection(7); }, "0905 0001 07"},
      {"EndpointDirection 8", [](auto& w) { return w.writeEndpointDirection(8); }, std::nullopt},
      {"InputPriorities 1", [](auto& w) { return w.writeInputPriorities(bytesOf(1, 150)); },
       "0906 0001 96"},
      {"InputPriorities 512", [](auto& w) { return w.writeInputPriorities(bytesOf(512, 200)); },
       "0906 0200" + rep("C8", 512)},
      {"InputPriorities 513", [](auto& w) { return w.writeInputPriorities(bytesOf(513, 0)); },
       std::nullopt},
      {"InputPriorities empty", [](auto& w) { return w.writeInputPriorities({}); }, std::nullopt},
      {"InputPriorities 201", [](auto& w) { return w.writeInputPriorities(bytesOf(3, 201)); },
       std::nullopt},
      {"EndpointStatus 127", [](auto& w) { return w.writeEndpointStatus(127); },
       "0907 0004 0000007F"},
      {"EndpointStatus 128", [](auto& w) { return w.writeEndpointStatus(128); }, std::nullopt},
      {"EndpointFailover 3 7", [](auto& w) { return w.writeEndpointFailover(3, 7); },
       "0908 0003 03 0007"},
      {"EndpointFailover 3 0", [](auto& w) { return w.writeEndpointFailover(3, 0); }, std::nullopt},
      {"EndpointFailover 4 0", [](auto& w) { return w.writeEndpointFailover(4, 0); },
       "0908 0003 04 0000"},
      {"EndpointFailover 5", [](auto& w) { return w.writeEndpointFailover(5, 1); }, std::nullopt},
      {"DmxTiming 1 2", [](auto& w) { return w.writeDmxTiming(1, 2); }, "0909 0002 0102"},
      {"DmxTiming 2 0", [](auto& w) { return w.writeDmxTiming(2, 0); }, std::nullopt},
      {"DmxTiming 0 3", [](auto& w) { return w.writeDmxTiming(0, 3); }, std::nullopt},
      {"MaximumRefresh 44", [](auto& w) { return w.writeMaximumRefresh(44); }, "090A 0001 2C"},
      {"MaximumRefresh 250", [](auto& w) { return w.writeMaximumRefresh(250); }, "090A 0001 FA"},
      {"MaximumRefresh 30", [](auto& w) { return w.writeMaximumRefresh(30); }, std::nullopt},
      {"MaximumRefresh 251", [](auto& w) { return w.writeMaximumRefresh(251); }, std::nullopt},
      {"EndpointProtocol 2", [](auto& w) { return w.writeEndpointProtocol(2); }, "090B 0001 02"},
      {"EndpointProtocol 3", [](auto& w) { return w.writeEndpointProtocol(3); }, std::nullopt},
      {"EndpointIdentify 2", [](auto& w) { return w.writeEndpointIdentify(2); }, "090C 0001 02"},
      {"EndpointIdentify 3", [](auto& w) { return w.writeEndpointIdentify(3); }, std::nullopt},
      {"SecurityEvent family 0", [](auto& w) { return w.writeSecurityEvent(1, 5, 0, {}); },
       "FF01 000B 0001 00000005 00 00000000"},
      {"SecurityEvent family 1",
       [](auto& w) { return w.writeSecurityEvent(8, 5, 1, fromHex("0A000001")); },
       "FF01 000B 0008 00000005 01 0A000001"},
      {"SecurityEvent family 2", [](auto& w) { return w.writeSecurityEvent(2, 1, 2, kAddress6); },
       "FF01 0017 0002 00000001 02" + rep("20", 16)},
      {"SecurityEvent family 2 with 4 bytes",
       [](auto& w) { return w.writeSecurityEvent(2, 1, 2, fromHex("0A000001")); }, std::nullopt},
      {"SecurityEvent family 1 with 16 bytes",
       [](auto& w) { return w.writeSecurityEvent(2, 1, 1, kAddress6); }, std::nullopt},
      {"SecurityEvent code 0", [](auto& w) { return w.writeSecurityEvent(0, 1, 0, {}); },
       std::nullopt},
      {"SecurityEvent code 9", [](auto& w) { return w.writeSecurityEvent(9, 1, 0, {}); },
       std::nullopt},
      {"SecurityEvent family 3", [](auto& w) { return w.writeSecurityEvent(1, 1, 3, {}); },
       std::nullopt},
      {"Diagnostic", [](auto& w) { return w.writeDiagnostic("x"); }, "FF02 0001 78"},
      {"Diagnostic empty", [](auto& w) { return w.writeDiagnostic(""); }, std::nullopt},
      {"Diagnostic 65", [=](auto& w) { return w.writeDiagnostic(text65); }, std::nullopt},
      {"LevelFoldback empty", [](auto& w) { return w.writeLevelFoldback({}); }, "FF03 0001 00"},
      {"LevelFoldback 512", [](auto& w) { return w.writeLevelFoldback(bytesOf(512, 9)); },
       "FF03 0200" + rep("09", 512)},
      {"LevelFoldback 513", [](auto& w) { return w.writeLevelFoldback(bytesOf(513, 9)); },
       std::nullopt},
      {"generic RdmCommand", [](auto& w) { return w.writeTlv(0x0301, fromHex("CC01")); },
       "0301 0002 CC01"},
      {"generic too long", [](auto& w) { return w.writeTlv(0x0301, bytesOf(65536, 0)); },
       std::nullopt},
      {"empty TLV", [](auto& w) { return w.writeEmptyTlv(0x0609); }, "0609 0000"},
      {"u32 TLV", [](auto& w) { return w.writeU32Tlv(0x0503, 0x01020304); }, "0503 0004 01020304"},
  };
}

TEST(TlvCodecTest, WritersCheckThenAppendAndReadBack) {
  std::set<uint16_t> written;
  for (const WriteCase& c : writeCases()) {
    SCOPED_TRACE(c.what);
    PacketWriter writer;
    const bool wholePayload = std::string(c.what).rfind("Poll", 0) == 0;
    if (!wholePayload) writer.appendByte(0xAA);  // what a refused write must leave alone
    const std::vector<uint8_t> before = writer.bytes();
    const bool ok = c.write(writer);
    ASSERT_EQ(ok, c.tlv.has_value());
    if (!ok) {
      EXPECT_EQ(toHex(writer.bytes()), toHex(before));
      continue;
    }
    std::vector<uint8_t> tlv = writer.bytes();
    tlv.erase(tlv.begin(), tlv.begin() + long(before.size()));
    EXPECT_EQ(toHex(tlv), toHex(fromHex(*c.tlv)));
    ASSERT_GE(tlv.size(), 4u);
    const uint16_t tid = uint16_t(tlv[0] << 8 | tlv[1]);
    written.insert(tid);
    const ByteView value = ByteView(tlv).subspan(4);
    if (readers().count(tid) && std::string(c.what) != "empty TLV") {
      EXPECT_TRUE(readers().at(tid)(value)) << "written value does not read back";
    }
  }
  // Every writer of the table is exercised.
  for (uint16_t tid :
       {0x0001, 0x0002, 0x0003, 0x0304, 0x0305, 0x0306, 0x0501, 0x0502, 0x0503, 0x0504, 0x0505,
        0x0506, 0x0581, 0x0582, 0x0583, 0x0584, 0x0585, 0x0601, 0x0602, 0x0603, 0x0604, 0x0605,
        0x0606, 0x0607, 0x0608, 0x0609, 0x060B, 0x060D, 0x0901, 0x0902, 0x0903, 0x0904, 0x0905,
        0x0906, 0x0907, 0x0908, 0x0909, 0x090A, 0x090B, 0x090C, 0xFF01, 0xFF02, 0xFF03})
    EXPECT_TRUE(written.count(tid)) << "no writer case for TID " << tid;
}

TEST(TlvCodecTest, QueryPayloadFromEmptyTlvs) {
  PacketWriter writer;
  writer.writeEmptyTlv(tidValue(Tid::DeviceLabel));
  writer.writeEmptyTlv(tidValue(Tid::Roles));
  EXPECT_EQ(toHex(writer.bytes()), "0605000006090000");
}

TEST(TlvCodecTest, PollAndNodeSummaryEmptyTheWriterFirst) {
  PacketWriter writer;
  writer.appendBytes(fromHex("DEADBEEF"));
  ASSERT_TRUE(writer.writePoll(kTuid, 1, 2, Tuid{}, Tuid{}, 0, 0));
  EXPECT_EQ(writer.size(), 4u + kPollValueSize);

  ASSERT_TRUE(writer.writeNodeSummary(kTuid, 0, 0x0001, 3, 0x00, 0x81, 2, 0, OtwPortValue{80, 1}));
  EXPECT_EQ(toHex(writer.bytes()), toHex(fromHex("0002000C 0A0B0C0D0E0F 0000 0001 0003"
                                                 "0603 0001 00  0609 0004 00000081  0602 0002 0002"
                                                 "0606 0001 00  060D 0003 0050 01")));
  // Stops at the first failing TLV and keeps those before it.
  ASSERT_FALSE(writer.writeNodeSummary(kTuid, 0, 1, 3, 0, 0x10, 2, 0, std::nullopt));
  EXPECT_EQ(toHex(writer.bytes()), toHex(fromHex("0002000C 0A0B0C0D0E0F 0000 0001 0003 "
                                                 "0603 0001 00")));
}

// ---- text rule ------------------------------------------------------------------------------

TEST(TlvCodecTest, TextRuleIsStrictUtf8WithoutZeroBytes) {
  const struct {
    const char* hex;
    bool valid;
  } cases[] = {
      {"", true},         {"41", true},        {"00", false},      {"C2A9", true},
      {"C1BF", false},    {"C0AF", false},     {"C328", false},    {"C3", false},
      {"E0A080", true},   {"E09F80", false},   {"EDA080", false},  {"ED9FBF", true},
      {"E1BFBF", true},   {"E1BF", false},     {"F0908080", true}, {"F08F8080", false},
      {"F48FBFBF", true}, {"F4908080", false}, {"F1808080", true}, {"F5808080", false},
      {"FF", false},      {"80", false},       {"E282AC41", true}, {"41 00 41", false},
      {"F3BFBF", false},  {"E2 82 41", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidText(fromHex(c.hex)), c.valid) << c.hex;
}

TEST(TlvCodecTest, PrintableTextIsAsciiFrom0x20To0x7E) {
  EXPECT_TRUE(isPrintableText(fromHex("")));
  EXPECT_TRUE(isPrintableText(fromHex("20 41 7E")));
  EXPECT_FALSE(isPrintableText(fromHex("1F")));
  EXPECT_FALSE(isPrintableText(fromHex("7F")));
  EXPECT_FALSE(isPrintableText(fromHex("C3A9")));
}

// ---- whole-payload checks -------------------------------------------------------------------

ParsedPacket packetWith(std::string uri, std::vector<std::pair<uint16_t, std::string>> tlvs,
                        std::vector<std::vector<uint8_t>>& storage) {
  ParsedPacket packet;
  packet.uri = std::move(uri);
  for (auto& [tid, hex] : tlvs) {
    storage.push_back(fromHex(hex));
  }
  for (size_t i = 0; i < tlvs.size(); ++i)
    packet.tlvs.push_back({tlvs[i].first, ByteView(storage[storage.size() - tlvs.size() + i])});
  return packet;
}

TEST(TlvCodecTest, ManufacturerCodeRule) {
  const struct {
    uint16_t code;
    std::vector<uint16_t> tids;
    bool allowed;
  } cases[] = {
      {0x1234, {0x8001, 0xFE00}, true},
      {0x1234, {0x8001, 0xFE00, 0xFF02}, false},
      {0x1234, {}, true},
      {0x1234, {0x0001}, false},
      {0, {0x0001, 0x8001}, true},
      {0x1234, {0x7FFF}, false},  // unknown but standard range
      {0, {0x7FFF}, true},
      {0x1234, {0xFF03}, false},
  };
  std::vector<std::vector<uint8_t>> storage;
  for (const auto& c : cases) {
    std::vector<std::pair<uint16_t, std::string>> tlvs;
    for (uint16_t tid : c.tids) tlvs.push_back({tid, ""});
    ParsedPacket packet = packetWith("/sig-net/v1/local/poll", tlvs, storage);
    packet.security.manufacturerCode = c.code;
    EXPECT_EQ(manufacturerCodeAllowsPayload(packet), c.allowed) << c.code << " " << c.tids.size();
  }
}

const std::string kPollValue = "0A0B0C0D0E0F 0000 0000 000000000000 FFFFFFFFFFFF FFFF 01";

TEST(TlvCodecTest, PollRequestChecks) {
  const SenderId fromManager = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0, 0};
  const SenderId fromEndpoint1 = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0, 1};
  const SenderId fromOther = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0E, 0, 0};
  const std::string level4 = kPollValue.substr(0, kPollValue.size() - 2) + "04";
  const struct {
    const char* what;
    std::vector<std::pair<uint16_t, std::string>> tlvs;
    SenderId sender;
    uint16_t code;
    bool valid;
  } cases[] = {
      {"valid", {{0x0001, kPollValue}}, fromManager, 0, true},
      {"second TLV", {{0x0001, kPollValue}, {0x8001, ""}}, fromManager, 0, false},
      {"endpoint 1", {{0x0001, kPollValue}}, fromEndpoint1, 0, false},
      {"level 4", {{0x0001, level4}}, fromManager, 0, false},
      {"manufacturer code", {{0x0001, kPollValue}}, fromManager, 1, false},
      {"other sender", {{0x0001, kPollValue}}, fromOther, 0, false},
      {"not a poll TLV", {{0x0002, kPollValue}}, fromManager, 0, false},
      {"no TLV", {}, fromManager, 0, false},
      {"24 bytes", {{0x0001, kPollValue.substr(0, kPollValue.size() - 2)}}, fromManager, 0, false},
  };
  std::vector<std::vector<uint8_t>> storage;
  for (const auto& c : cases) {
    ParsedPacket packet = packetWith("/sig-net/v1/local/poll", c.tlvs, storage);
    packet.security.senderId = c.sender;
    packet.security.manufacturerCode = c.code;
    const auto poll = readPollRequest(packet);
    EXPECT_EQ(poll.has_value(), c.valid) << c.what;
    EXPECT_EQ(readPollPayload(packet).has_value(), c.valid) << c.what;
    if (poll) {
      EXPECT_EQ(poll->queryLevel, 1);
    }
  }
}

const std::string kIdentity = "0A0B0C0D0E0F 0000 0001 0000";

TEST(TlvCodecTest, NodeLostChecks) {
  const std::string uri = "/sig-net/v1/local/node_lost/0A0B0C0D0E0F";
  using T = std::vector<std::pair<uint16_t, std::string>>;
  const T valid = {
      {0x0002, kIdentity}, {0x0603, "00"}, {0x0609, "00000081"}, {0x0602, "0002"}, {0x0606, "00"}};
  T withOtw = valid;
  withOtw.push_back({0x060D, "0050 01"});
  T badOtw = valid;
  badOtw.push_back({0x060D, "0050 20"});
  T seventh = withOtw;
  seventh.push_back({0x060D, "0050 01"});
  T reordered = valid;
  std::swap(reordered[1], reordered[2]);
  T badRoles = valid;
  badRoles[2].second = "00000010";
  T otherTuid = valid;
  otherTuid[0].second = "0A0B0C0D0E00 0000 0001 0000";
  T badMode = valid;
  badMode[4].second = "02";
  T badCount = valid;
  badCount[3].second = "FF01";
  T longRootByte = valid;
  longRootByte[1].second = "0000";
  T oneByteRoles = valid;
  oneByteRoles[2].second = "81";
  const struct {
    const char* what;
    std::string uri;
    T tlvs;
    bool valid;
  } cases[] = {
      {"five", uri, valid, true},
      {"six", uri, withOtw, true},
      {"seven", uri, seventh, false},
      {"bad OTW port", uri, badOtw, false},
      {"reordered", uri, reordered, false},
      {"bad roles", uri, badRoles, false},
      {"identity of another TUID", uri, otherTuid, false},
      {"multicast mode 2", uri, badMode, false},
      {"endpoint count 65281", uri, badCount, false},
      {"two-byte root byte", uri, longRootByte, false},
      {"four", uri, T(valid.begin(), valid.end() - 1), false},
      {"lower-case TUID", "/sig-net/v1/local/node_lost/0a0b0c0d0e0f", valid, false},
      {"beacon URI", "/sig-net/v1/local/node_beacon/0A0B0C0D0E0F", valid, false},
      {"other scope", "/sig-net/v1/stage/node_lost/0A0B0C0D0E0F", valid, true},
      {"one-byte roles", uri, oneByteRoles, true},
      {"endpoint 0 after the TUID", uri + "/0", valid, true},
      {"endpoint 1 after the TUID", uri + "/1", valid, false},
      {"lower-case TUID before endpoint 0", "/sig-net/v1/local/node_lost/0a0b0c0d0e0f/0", valid,
       false},
  };
  std::vector<std::vector<uint8_t>> storage;
  for (const auto& c : cases)
    EXPECT_EQ(isValidNodeLost(packetWith(c.uri, c.tlvs, storage)), c.valid) << c.what;
}

TEST(TlvCodecTest, OffboardedBeaconChecks) {
  const std::string uri = "/sig-net/v1/local/node_beacon/0A0B0C0D0E0F";
  using T = std::vector<std::pair<uint16_t, std::string>>;
  const T valid = {
      {0x0002, kIdentity}, {0x0605, "00 426172"}, {0x0609, "00000081"}, {0x0602, "0001"}};
  T withOtw = valid;
  withOtw.push_back({0x060D, "0050 01"});
  T changed = valid;
  changed[0].second = "0A0B0C0D0E0F 0000 0001 0001";
  T badLabel = valid;
  badLabel[1].second = "41 00";
  T bareForms = valid;
  bareForms[1].second = "426172";
  bareForms[2].second = "81";
  T unsecuredSix = withOtw;
  unsecuredSix.push_back({0x8001, ""});
  SecurityHeader offboarded;
  offboarded.securityMode = kSecurityModeOffboarded;
  offboarded.senderId = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0, 0};
  auto with = [&](auto change) {
    SecurityHeader header = offboarded;
    change(header);
    return header;
  };
  const struct {
    const char* what;
    std::string uri;
    T tlvs;
    SecurityHeader header;
    bool valid;
  } cases[] = {
      {"four", uri, valid, offboarded, true},
      {"five", uri, withOtw, offboarded, true},
      {"six", uri, unsecuredSix, offboarded, false},
      {"change count 1", uri, changed, offboarded, false},
      {"bad label", uri, badLabel, offboarded, false},
      {"bare label, one-byte roles", uri, bareForms, offboarded, true},
      {"scope not local", "/sig-net/v1/stage/node_beacon/0A0B0C0D0E0F", valid, offboarded, false},
      {"open mode", uri, valid, with([](auto& h) { h.securityMode = kSecurityModeOpen; }), false},
      {"manufacturer code", uri, valid, with([](auto& h) { h.manufacturerCode = 1; }), false},
      {"sender endpoint 1", uri, valid, with([](auto& h) { h.senderId[7] = 1; }), false},
      {"sender other TUID", uri, valid, with([](auto& h) { h.senderId[0] = 0; }), false},
      {"an HMAC", uri, valid, with([](auto& h) { h.hmacLength = 32; }), false},
      {"lost URI", "/sig-net/v1/local/node_lost/0A0B0C0D0E0F", valid, offboarded, false},
  };
  std::vector<std::vector<uint8_t>> storage;
  for (const auto& c : cases) {
    ParsedPacket packet = packetWith(c.uri, c.tlvs, storage);
    packet.security = c.header;
    EXPECT_EQ(isValidOffboardedBeacon(packet), c.valid) << c.what;
  }
}

// Random, truncated and mutated values through every reader and the payload checks: no read
// past the value, no crash (the sanitizers watch).
TEST(TlvCodecTest, SeededRandomValuesThroughEveryReader) {
  uint32_t state = 0x5167E7u;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const ReadCase& c : readCases()) seeds.push_back(fromHex(c.value));
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> value;
    const uint32_t pick = next() % 3;
    if (pick == 0) {
      value.resize(next() % 70);
      for (auto& b : value) b = uint8_t(next());
    } else {
      value = seeds[next() % seeds.size()];
      if (pick == 1 && !value.empty()) value.resize(next() % value.size());
      if (pick == 2 && !value.empty()) value[next() % value.size()] ^= uint8_t(1 + next() % 255);
    }
    for (const auto& [tid, read] : readers()) read(value);
    ParsedPacket packet;
    packet.uri = (next() & 1) ? "/sig-net/v1/local/node_lost/0A0B0C0D0E0F"
                              : "/sig-net/v1/local/node_beacon/0A0B0C0D0E0F";
    packet.security.securityMode = kSecurityModeOffboarded;
    packet.security.senderId = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0, 0};
    const uint16_t tids[] = {0x0001, 0x0002, 0x0603, 0x0605, 0x0609, 0x0602, 0x0606, 0x060D};
    const size_t count = next() % 7;
    for (size_t i = 0; i < count; ++i) packet.tlvs.push_back({tids[next() % 8], value});
    readPollRequest(packet);
    isValidNodeLost(packet);
    isValidOffboardedBeacon(packet);
    manufacturerCodeAllowsPayload(packet);
    isValidText(value);
  }
}

}  // namespace
}  // namespace signet
