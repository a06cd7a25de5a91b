#include <gtest/gtest.h>

#include "RdmHandlerCases.h"

// Device information, labels, lists, personalities, slot descriptions, default slot values
// and reset: requests to our responder and answers from a device, one row each.

namespace {

using namespace rdm;
using namespace rdm_test;

void fillDeviceInfo(RdmDeviceInfoManager& table) {
  RdmDevice& d = *table.getLocalDevice();
  d.deviceModelId = 0x1234;
  d.productCategory = 0x0101;
  d.softwareVersionId = 0x01020304;
  d.dmxFootprint = 16;
  d.currentPersonality = 2;
  d.personalityCount = 3;
  d.dmxStartAddress = 0x01F4;
  d.subDeviceCount = 0;
  d.sensorCount = 2;
  d.personalityDescriptions[0] = {{}, 4};
  setText(d.personalityDescriptions[1].description, "Wide");
  d.personalityDescriptions[1].footprint = 12;
}

void fillSlots(RdmDevice& d, size_t count) {
  for (size_t i = 0; i < std::min(count, RdmDevice::kMaxSlots); ++i) {
    d.slots[i].slotOffset = uint16_t(i);
    d.slots[i].defaultValue = uint8_t(0x80 + i);
  }
  d.slotCount = uint16_t(count);
}

Bytes defaultSlotBytes(size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), {0, uint8_t(i), uint8_t(0x80 + i)});
  return out;
}

TEST(RdmDeviceInfoHandlersTest, ResponderAnswers) {
  std::vector<uint16_t> manyPids;
  for (uint16_t pid = 0x8100; pid < 0x8100 + 120; ++pid) manyPids.push_back(pid);
  Bytes first115;
  for (size_t i = 0; i < 115; ++i) first115.insert(first115.end(), {0x81, uint8_t(i)});
  uint8_t resetKindSeen = 0;

  const ResponderCase cases[] = {
      {"DEVICE_INFO", fillDeviceInfo, get(DEVICE_INFO), ACK,
       Bytes{0x01, 0x00, 0x12, 0x34, 0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x10, 0x02, 0x03,
             0x01, 0xF4, 0x00, 0x00, 0x02},
       43},
      {"DEVICE_INFO fresh record: version 1.0, no footprint so start address 0xFFFF",
       [](RdmDeviceInfoManager& t) { t.getLocalDevice()->dmxStartAddress = 1; }, get(DEVICE_INFO),
       ACK, concat({{0x01, 0x00}, zeros(12), {0xFF, 0xFF}, zeros(3)}), 43},
      {"DEVICE_INFO GET with data", fillDeviceInfo, get(DEVICE_INFO, {1}), NR_DATA_OUT_OF_RANGE},
      {"DEVICE_INFO SET", nullptr, set(DEVICE_INFO, zeros(19)), NR_UNSUPPORTED_COMMAND_CLASS},
      {"IDENTIFY_DEVICE SET on", nullptr, set(IDENTIFY_DEVICE, {1}), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(d.identify, 1); }},
      {"DEVICE_MODEL_DESCRIPTION SET", nullptr, set(DEVICE_MODEL_DESCRIPTION, text("x")),
       NR_UNSUPPORTED_COMMAND_CLASS},
      {"BOOT_SOFTWARE_VERSION_ID GET",
       [](RdmDeviceInfoManager& t) { t.getLocalDevice()->bootSoftwareVersionId = 0x0A0B0C0D; },
       get(BOOT_SOFTWARE_VERSION_ID), ACK, Bytes{0x0A, 0x0B, 0x0C, 0x0D}, 28},
      {"FACTORY_DEFAULTS SET without data restores, as E1.20 sends it",
       [](RdmDeviceInfoManager& t) { t.getLocalDevice()->factoryDefaults = false; },
       set(FACTORY_DEFAULTS), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_TRUE(d.factoryDefaults); }},
      {"FACTORY_DEFAULTS SET without data refused by the approval",
       [](RdmDeviceInfoManager& t) {
         t.setFactoryDefaultsApproval([](auto&, auto&, auto&) { return false; });
       },
       set(FACTORY_DEFAULTS), NR_ACTION_NOT_SUPPORTED, Bytes{}, 26,
       [](RdmDevice& d) { EXPECT_FALSE(d.factoryDefaults); }},
      {"FACTORY_DEFAULTS SET with two bytes", nullptr, set(FACTORY_DEFAULTS, {1, 0}),
       NR_DATA_OUT_OF_RANGE},
      {"FACTORY_DEFAULTS SET 0 stores false without asking",
       [](RdmDeviceInfoManager& t) {
         t.getLocalDevice()->factoryDefaults = true;
         t.setFactoryDefaultsApproval([](auto&, auto&, auto&) { return false; });
       },
       set(FACTORY_DEFAULTS, {0}), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_FALSE(d.factoryDefaults); }},
      {"RESET_DEVICE GET", nullptr, get(RESET_DEVICE), NR_UNSUPPORTED_COMMAND_CLASS},
      {"RESET_DEVICE SET without data", nullptr, set(RESET_DEVICE), NR_DATA_OUT_OF_RANGE},
      {"RESET_DEVICE SET refused by the approval",
       [](RdmDeviceInfoManager& t) {
         t.setResetApproval([](uint8_t, auto&, auto&) { return false; });
       },
       set(RESET_DEVICE, {0x01}), NR_ACTION_NOT_SUPPORTED},
      {"RESET_DEVICE SET approved, kind passed on unchecked",
       [&](RdmDeviceInfoManager& t) {
         t.setResetApproval([&](uint8_t kind, auto&, auto&) {
           resetKindSeen = kind;
           return true;
         });
       },
       set(RESET_DEVICE, {0x7E}), ACK, Bytes{}, 24,
       [&](RdmDevice&) { EXPECT_EQ(resetKindSeen, 0x7E); }},
      {"RESET_DEVICE SET without approval hook", nullptr, set(RESET_DEVICE, {0xFF}), ACK, Bytes{},
       24},
      {"PRODUCT_DETAIL_ID_LIST GET",
       [](RdmDeviceInfoManager& t) {
         t.getLocalDevice()->productDetailIds = {0x0001, 0x0402};
       },
       get(PRODUCT_DETAIL_ID_LIST), ACK, Bytes{0x00, 0x01, 0x04, 0x02}, 28},
      {"PRODUCT_DETAIL_ID_LIST GET without ids: PRODUCT_DETAIL_NOT_DECLARED", nullptr,
       get(PRODUCT_DETAIL_ID_LIST), ACK, Bytes{0x00, 0x00}, 26},
      {"PRODUCT_DETAIL_ID_LIST GET with data", nullptr, get(PRODUCT_DETAIL_ID_LIST, {0}),
       NR_FORMAT_ERROR},
      {"LANGUAGE_CAPABILITIES GET: two characters each in stored order",
       [](RdmDeviceInfoManager& t) {
         t.getLocalDevice()->languages = {uint16_t('e' | 'n' << 8), uint16_t('d' | 'e' << 8)};
       },
       get(LANGUAGE_CAPABILITIES), ACK, text("ende"), 28},
      {"LANGUAGE_CAPABILITIES GET with data", nullptr, get(LANGUAGE_CAPABILITIES, {0}),
       NR_FORMAT_ERROR},
      {"SUPPORTED_PARAMETERS GET cut to 115 PIDs",
       [&](RdmDeviceInfoManager& t) { t.getLocalDevice()->supportedParameters = manyPids; },
       get(SUPPORTED_PARAMETERS), ACK, first115, 254},
      {"SUPPORTED_PARAMETERS GET with data", nullptr, get(SUPPORTED_PARAMETERS, {0}),
       NR_FORMAT_ERROR},
      {"DMX_PERSONALITY GET", fillDeviceInfo, get(DMX_PERSONALITY), ACK, Bytes{2, 3}, 26},
      {"DMX_PERSONALITY GET with data", fillDeviceInfo, get(DMX_PERSONALITY, {1}),
       NR_DATA_OUT_OF_RANGE},
      {"DMX_PERSONALITY SET without data", fillDeviceInfo, set(DMX_PERSONALITY),
       NR_DATA_OUT_OF_RANGE},
      {"DMX_PERSONALITY SET 7 of 3 is accepted and leaves footprint 0", fillDeviceInfo,
       set(DMX_PERSONALITY, {7}), ACK, Bytes{}, 24,
       [](RdmDevice& d) {
         EXPECT_EQ(d.currentPersonality, 7);
         EXPECT_EQ(d.dmxFootprint, 0);
       }},
      {"DMX_PERSONALITY SET 2 takes its footprint", fillDeviceInfo, set(DMX_PERSONALITY, {2}), ACK,
       Bytes{}, 24, [](RdmDevice& d) { EXPECT_EQ(d.dmxFootprint, 12); }},
      {"DMX_PERSONALITY SET 3 without a description: footprint 0", fillDeviceInfo,
       set(DMX_PERSONALITY, {3}), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(d.dmxFootprint, 0); }},
      {"DMX_PERSONALITY SET 0: footprint 0", fillDeviceInfo, set(DMX_PERSONALITY, {0}), ACK,
       Bytes{}, 24, [](RdmDevice& d) { EXPECT_EQ(d.dmxFootprint, 0); }},
      {"DMX_PERSONALITY_DESCRIPTION GET", fillDeviceInfo, get(DMX_PERSONALITY_DESCRIPTION, {2}),
       ACK, concat({{2, 0, 12}, text("Wide")}), 31},
      {"DMX_PERSONALITY_DESCRIPTION GET without description", fillDeviceInfo,
       get(DMX_PERSONALITY_DESCRIPTION, {1}), ACK, Bytes{1, 0, 4}, 27},
      {"DMX_PERSONALITY_DESCRIPTION GET absent entry is created empty", fillDeviceInfo,
       get(DMX_PERSONALITY_DESCRIPTION, {3}), ACK, Bytes{3, 0, 0}, 27,
       [](RdmDevice& d) { EXPECT_EQ(d.personalityDescriptions.count(2), 1u); }},
      {"DMX_PERSONALITY_DESCRIPTION GET 0", fillDeviceInfo, get(DMX_PERSONALITY_DESCRIPTION, {0}),
       NR_DATA_OUT_OF_RANGE},
      {"DMX_PERSONALITY_DESCRIPTION GET 4 of 3", fillDeviceInfo,
       get(DMX_PERSONALITY_DESCRIPTION, {4}), NR_DATA_OUT_OF_RANGE},
      {"DMX_PERSONALITY_DESCRIPTION GET without data", fillDeviceInfo,
       get(DMX_PERSONALITY_DESCRIPTION), NR_FORMAT_ERROR},
      {"DMX_START_ADDRESS SET without range check", nullptr, set(DMX_START_ADDRESS, {0x02, 0x01}),
       ACK, Bytes{}, 24, [](RdmDevice& d) { EXPECT_EQ(d.dmxStartAddress, 513); }},
      {"SLOT_DESCRIPTION GET",
       [](RdmDeviceInfoManager& t) {
         fillSlots(*t.getLocalDevice(), 3);
         setText(t.getLocalDevice()->slots[1].description, "Pan");
       },
       get(SLOT_DESCRIPTION, {0, 1}), ACK, concat({{0, 1}, text("Pan")}), 29},
      {"SLOT_DESCRIPTION GET with an empty description",
       [](RdmDeviceInfoManager& t) { fillSlots(*t.getLocalDevice(), 3); },
       get(SLOT_DESCRIPTION, {0, 1}), NR_DATA_OUT_OF_RANGE},
      {"SLOT_DESCRIPTION GET unknown offset",
       [](RdmDeviceInfoManager& t) { fillSlots(*t.getLocalDevice(), 3); },
       get(SLOT_DESCRIPTION, {0, 9}), NR_DATA_OUT_OF_RANGE},
      {"SLOT_DESCRIPTION GET one byte", nullptr, get(SLOT_DESCRIPTION, {0}), NR_FORMAT_ERROR},
      {"DEFAULT_SLOT_VALUE GET without slots", nullptr, get(DEFAULT_SLOT_VALUE), ACK, Bytes{}, 24},
      {"DEFAULT_SLOT_VALUE GET", [](RdmDeviceInfoManager& t) { fillSlots(*t.getLocalDevice(), 2); },
       get(DEFAULT_SLOT_VALUE), ACK, Bytes{0, 0, 0x80, 0, 1, 0x81}, 30},
      {"DEFAULT_SLOT_VALUE GET: a slot count past the table gives its 46 entries",
       [](RdmDeviceInfoManager& t) { fillSlots(*t.getLocalDevice(), 200); },
       get(DEFAULT_SLOT_VALUE), ACK, defaultSlotBytes(46), 24 + 138},
      {"DEFAULT_SLOT_VALUE GET with data", nullptr, get(DEFAULT_SLOT_VALUE, {0}), NR_FORMAT_ERROR},
  };
  runResponderCases(cases);
}

TEST(RdmDeviceInfoHandlersTest, AnswersFromDevices) {
  auto withSlots = [](RdmDevice& d) {
    fillSlots(d, 2);
    setText(d.slots[0].description, "Dimmer");
  };
  const AnswerCase
      cases
          [] =
              {
                  {"DEVICE_INFO creates the record, no field change", nullptr,
                   answerOf(DEVICE_INFO,
                            {0x01, 0x00, 0x12, 0x34, 0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x10,
                             0x02, 0x03, 0x01, 0xF4, 0x00, 0x05, 0x02}),
                   true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(d.rdmProtocolVersion, (std::array<uint8_t, 2>{1, 0}));
                     EXPECT_EQ(d.deviceModelId, 0x1234);
                     EXPECT_EQ(d.productCategory, 0x0101);
                     EXPECT_EQ(d.softwareVersionId, 0x01020304u);
                     EXPECT_EQ(d.dmxFootprint, 16);
                     EXPECT_EQ(d.currentPersonality, 2);
                     EXPECT_EQ(d.personalityCount, 3);
                     EXPECT_EQ(d.dmxStartAddress, 500);
                     EXPECT_EQ(d.subDeviceCount, 5);
                     EXPECT_EQ(d.sensorCount, 2);
                   }},
                  {"DEVICE_INFO short: missing bytes count as zero, not the checksum", nullptr,
                   answerOf(DEVICE_INFO,
                            {0x01, 0x00, 0x12, 0x34, 0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00}),
                   true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(d.softwareVersionId, 0x01020304u);
                     EXPECT_EQ(d.dmxFootprint, 0);
                     EXPECT_EQ(d.dmxStartAddress, 0);
                     EXPECT_EQ(d.sensorCount, 0);
                   }},
                  {"BOOT_SOFTWARE_VERSION_ID", nullptr,
                   answerOf(BOOT_SOFTWARE_VERSION_ID, {0, 0, 1, 2}), true,
                   [](const RdmDevice& d) { EXPECT_EQ(d.bootSoftwareVersionId, 0x0102u); }, "", 1},
                  {"DEVICE_LABEL unchanged: no field change",
                   [](RdmDevice& d) { setText(d.deviceLabel, "A"); },
                   answerOf(DEVICE_LABEL, text("A")), true, nullptr, "", 0},
                  {"PRODUCT_DETAIL_ID_LIST", nullptr,
                   answerOf(PRODUCT_DETAIL_ID_LIST, {0x00, 0x01, 0x04, 0x02}), true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(d.productDetailIds, (std::vector<uint16_t>{1, 0x402}));
                   }},
                  {"PRODUCT_DETAIL_ID_LIST empty: list emptied",
                   [](RdmDevice& d) { d.productDetailIds = {7}; },
                   answerOf(PRODUCT_DETAIL_ID_LIST, {}), true,
                   [](const RdmDevice& d) { EXPECT_TRUE(d.productDetailIds.empty()); }},
                  {"PRODUCT_DETAIL_ID_LIST odd: logged, list kept",
                   [](RdmDevice& d) { d.productDetailIds = {7}; },
                   answerOf(PRODUCT_DETAIL_ID_LIST, {0, 1, 2}), true, nullptr,
                   "Invalid PRODUCT_DETAIL_ID_LIST response length: 3"},
                  {"LANGUAGE_CAPABILITIES", nullptr, answerOf(LANGUAGE_CAPABILITIES, text("ende")),
                   true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(d.languages, (std::vector<uint16_t>{uint16_t('e' | 'n' << 8),
                                                                   uint16_t('d' | 'e' << 8)}));
                   },
                   "Device 4d43:abcdef language: de"},
                  {"LANGUAGE_CAPABILITIES odd: logged, list kept",
                   [](RdmDevice& d) { d.languages = {7}; },
                   answerOf(LANGUAGE_CAPABILITIES, text("end")), true, nullptr,
                   "Invalid LANGUAGE_CAPABILITIES response length: 3"},
                  {"SUPPORTED_PARAMETERS PDL 7 creates nothing", nullptr,
                   answerOf(SUPPORTED_PARAMETERS, zeros(7)), false, nullptr,
                   "Invalid SUPPORTED_PARAMETERS response length: 7"},
                  {"SUPPORTED_PARAMETERS PDL 4 replaces the list in received order",
                   [](RdmDevice& d) {
                     d.supportedParameters = {1, 2, 3};
                   },
                   answerOf(SUPPORTED_PARAMETERS, {0x00, 0xE0, 0x00, 0x82}), true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(d.supportedParameters, (std::vector<uint16_t>{0xE0, 0x82}));
                   }},
                  {"DMX_PERSONALITY from an unknown UID creates no record", nullptr,
                   answerOf(DMX_PERSONALITY, {1, 3}), false, nullptr,
                   "DMX_PERSONALITY response from unknown device 4d43:abcdef"},
                  {"DMX_PERSONALITY too short", [](RdmDevice& d) { d.personalityCount = 2; },
                   answerOf(DMX_PERSONALITY, {1}), true, nullptr,
                   "DMX_PERSONALITY response too short from 4d43:abcdef"},
                  {"DMX_PERSONALITY takes the footprint of its description",
                   [](RdmDevice& d) { d.personalityDescriptions[1].footprint = 9; },
                   answerOf(DMX_PERSONALITY, {2, 3}), true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(d.currentPersonality, 2);
                     EXPECT_EQ(d.personalityCount, 3);
                     EXPECT_EQ(d.dmxFootprint, 9);
                   }},
                  {"DMX_PERSONALITY without a description keeps the footprint DEVICE_INFO gave",
                   [](RdmDevice& d) { d.dmxFootprint = 17; }, answerOf(DMX_PERSONALITY, {1, 4}),
                   true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(d.currentPersonality, 1);
                     EXPECT_EQ(d.personalityCount, 4);
                     EXPECT_EQ(d.dmxFootprint, 17);
                   }},
                  {"DMX_PERSONALITY out of range: footprint 0",
                   [](RdmDevice& d) { d.dmxFootprint = 17; }, answerOf(DMX_PERSONALITY, {5, 4}),
                   true, [](const RdmDevice& d) { EXPECT_EQ(d.dmxFootprint, 0); }},
                  {"DMX_PERSONALITY_DESCRIPTION too short", nullptr,
                   answerOf(DMX_PERSONALITY_DESCRIPTION, {1, 0}), true,
                   [](const RdmDevice& d) { EXPECT_TRUE(d.personalityDescriptions.empty()); },
                   "DMX_PERSONALITY_DESCRIPTION response too short from 4d43:abcdef"},
                  {"DMX_PERSONALITY_DESCRIPTION index 0", nullptr,
                   answerOf(DMX_PERSONALITY_DESCRIPTION, {0, 0, 4, 'x'}), true,
                   [](const RdmDevice& d) { EXPECT_TRUE(d.personalityDescriptions.empty()); },
                   "DMX_PERSONALITY_DESCRIPTION response invalid index 0 from 4d43:abcdef"},
                  {"DMX_PERSONALITY_DESCRIPTION stores footprint and clears the old description",
                   [](RdmDevice& d) {
                     setText(d.personalityDescriptions[0].description, "Old long text");
                   },
                   answerOf(DMX_PERSONALITY_DESCRIPTION, concat({{1, 0x01, 0x02}, text("Basic")})),
                   true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(d.personalityDescriptions.at(0).footprint, 0x0102);
                     EXPECT_EQ(rdmLabelText(d.personalityDescriptions.at(0).description), "Basic");
                   }},
                  {"DMX_PERSONALITY_DESCRIPTION keeps 32 characters", nullptr,
                   answerOf(DMX_PERSONALITY_DESCRIPTION, concat({{5, 0, 1}, Bytes(40, 'q')})), true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(rdmLabelText(d.personalityDescriptions.at(4).description),
                               std::string(32, 'q'));
                   }},
                  {"SLOT_DESCRIPTION too short", withSlots, answerOf(SLOT_DESCRIPTION, {0}), true,
                   nullptr, "SLOT_DESCRIPTION response too short from 4d43:abcdef"},
                  {"SLOT_DESCRIPTION unknown offset", withSlots,
                   answerOf(SLOT_DESCRIPTION, {0x01, 0x00, 'x'}), true, nullptr,
                   "SLOT_DESCRIPTION response for unknown slot offset 256 from 4d43:abcdef"},
                  {"SLOT_DESCRIPTION replaces the description", withSlots,
                   answerOf(SLOT_DESCRIPTION, concat({{0, 0}, text("Red")})), true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(rdmLabelText(d.slots[0].description), "Red");
                   }},
                  {"SLOT_DESCRIPTION for a slot SLOT_INFO never listed creates no entry", nullptr,
                   answerOf(SLOT_DESCRIPTION, concat({{0, 0}, text("Red")})), true,
                   [](const RdmDevice& d) { EXPECT_EQ(d.slotCount, 0); }},
                  {"DEFAULT_SLOT_VALUE for offsets never described changes nothing", withSlots,
                   answerOf(DEFAULT_SLOT_VALUE, {0, 7, 1, 0, 8, 2}), true, nullptr},
                  {"DEFAULT_SLOT_VALUE sets known offsets, skips unknown ones", withSlots,
                   answerOf(DEFAULT_SLOT_VALUE, {0, 7, 1, 0, 1, 0x33}), true,
                   [](const RdmDevice& d) {
                     EXPECT_EQ(d.slots[0].defaultValue, 0x80);
                     EXPECT_EQ(d.slots[1].defaultValue, 0x33);
                   }},
                  {"DEFAULT_SLOT_VALUE invalid length", withSlots,
                   answerOf(DEFAULT_SLOT_VALUE, {0, 1}), true, nullptr,
                   "DEFAULT_SLOT_VALUE response has invalid length 2 from 4d43:abcdef"},
              };
  runAnswerCases(cases);
}

// Devices without product details answer an empty list at every poll.
TEST(RdmDeviceInfoHandlersTest, EmptyProductDetailAnswersLogNothing) {
  mx::test::CapturedLogLines log;
  Engine engine;
  for (int poll = 0; poll < 3; ++poll) engine.answer(answerOf(PRODUCT_DETAIL_ID_LIST, {}));
  EXPECT_TRUE(log.linesWith("PRODUCT_DETAIL_ID_LIST").empty());
}

}  // namespace
