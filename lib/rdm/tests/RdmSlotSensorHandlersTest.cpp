#include <gtest/gtest.h>

#include "RdmHandlerCases.h"

// Slot information, usage counters, lamps, the calibration PID and the sensors: requests to
// our responder and answers from a device, one row each.

namespace {

using namespace rdm;
using namespace rdm_test;

SensorDefinition sensor(uint8_t support, int16_t present, const std::string& description = "") {
  SensorDefinition s;
  s.type = 0x00;  // temperature
  s.unit = 0x01;  // centigrade
  s.prefix = 0x00;
  s.rangeMinimum = -40;
  s.rangeMaximum = 120;
  s.normalMinimum = 10;
  s.normalMaximum = 60;
  s.recordedValueSupport = support;
  setText(s.description, description);
  s.presentValue = present;
  s.lowestValue = -5;
  s.highestValue = 70;
  s.recordedValue = 33;
  return s;
}

void twoSensors(RdmDeviceInfoManager& t) {
  t.getLocalDevice()->sensors.add(uint8_t(1), sensor(0x03, 25, "Head"));
  t.getLocalDevice()->sensors.add(uint8_t(2), sensor(0x00, 40));
}

const SensorDefinition& localSensor(RdmDevice& d, uint8_t n) { return *d.sensors.findValue(n); }

TEST(RdmSlotSensorHandlersTest, ResponderAnswers) {
  auto twoSlots = [](RdmDeviceInfoManager& t) {
    RdmDevice& d = *t.getLocalDevice();
    d.slots[0] = {0, 0, 0x0001, {}, 0};
    d.slots[1] = {1, 1, 0x0205, {}, 0};
    d.slotCount = 2;
  };
  const ResponderCase cases[] = {
      {"SLOT_INFO GET without slots", nullptr, get(SLOT_INFO), ACK, Bytes{}, 24},
      {"SLOT_INFO GET", twoSlots, get(SLOT_INFO), ACK,
       Bytes{0, 0, 0, 0x00, 0x01, 0, 1, 1, 0x02, 0x05}, 34},
      {"SLOT_INFO GET with data", nullptr, get(SLOT_INFO, {0}), NR_FORMAT_ERROR},
      {"SLOT_INFO SET", nullptr, set(SLOT_INFO), NR_UNSUPPORTED_COMMAND_CLASS},
      {"DEVICE_HOURS SET with 2 bytes", nullptr, set(DEVICE_HOURS, {0, 1}), NR_DATA_OUT_OF_RANGE},
      {"DEVICE_HOURS SET 256", nullptr, set(DEVICE_HOURS, {0, 0, 1, 0}), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(d.deviceHours, 256u); }},
      {"LAMP_HOURS GET",
       [](RdmDeviceInfoManager& t) { t.getLocalDevice()->lampHours = 0x01020304; }, get(LAMP_HOURS),
       ACK, Bytes{1, 2, 3, 4}, 28},
      {"LAMP_STRIKES SET", nullptr, set(LAMP_STRIKES, {0, 0, 0, 9}), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(d.lampStrikes, 9u); }},
      {"LAMP_STATE GET", [](RdmDeviceInfoManager& t) { t.getLocalDevice()->lampState = 2; },
       get(LAMP_STATE), ACK, Bytes{2}, 25},
      {"LAMP_ON_MODE SET without range check", nullptr, set(LAMP_ON_MODE, {0xEE}), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(d.lampOnMode, 0xEE); }},
      {"DEVICE_POWER_CYCLES GET with data", nullptr, get(DEVICE_POWER_CYCLES, {0}),
       NR_DATA_OUT_OF_RANGE},
      {"0x8080 SET", nullptr, set(0x8080, {5}), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(d.manufacturerPidValue, 5); }},
      {"SENSOR_DEFINITION GET", twoSensors, get(SENSOR_DEFINITION, {1}), ACK,
       concat({{1, 0x00, 0x01, 0x00, 0xFF, 0xD8, 0x00, 0x78, 0x00, 0x0A, 0x00, 0x3C, 0x03},
               text("Head")}),
       24 + 17},
      {"SENSOR_DEFINITION GET sends the low two support bits only",
       [](RdmDeviceInfoManager& t) {
         t.getLocalDevice()->sensors.add(uint8_t(0), sensor(0xFE, 0));
       },
       get(SENSOR_DEFINITION, {0}), ACK,
       Bytes{0, 0x00, 0x01, 0x00, 0xFF, 0xD8, 0x00, 0x78, 0x00, 0x0A, 0x00, 0x3C, 0x02}, 37},
      {"SENSOR_DEFINITION GET 255", twoSensors, get(SENSOR_DEFINITION, {255}),
       NR_DATA_OUT_OF_RANGE},
      {"SENSOR_DEFINITION GET unknown sensor", twoSensors, get(SENSOR_DEFINITION, {9}),
       NR_DATA_OUT_OF_RANGE},
      {"SENSOR_DEFINITION GET without data", twoSensors, get(SENSOR_DEFINITION), NR_FORMAT_ERROR},
      {"SENSOR_VALUE GET with full support", twoSensors, get(SENSOR_VALUE, {1}), ACK,
       Bytes{1, 0, 25, 0xFF, 0xFB, 0, 70, 0, 33}, 33},
      {"SENSOR_VALUE GET without support: only the present value", twoSensors,
       get(SENSOR_VALUE, {2}), ACK, Bytes{2, 0, 40, 0, 0, 0, 0, 0, 0}, 33},
      {"SENSOR_VALUE GET 255", twoSensors, get(SENSOR_VALUE, {255}), NR_DATA_OUT_OF_RANGE},
      {"SENSOR_VALUE GET two bytes", twoSensors, get(SENSOR_VALUE, {1, 0}), NR_FORMAT_ERROR},
      {"SENSOR_VALUE SET 255 resets every sensor and answers zeros", twoSensors,
       set(SENSOR_VALUE, {255}), ACK, Bytes{255, 0, 0, 0, 0, 0, 0, 0, 0}, 33,
       [](RdmDevice& d) {
         EXPECT_EQ(localSensor(d, 1).lowestValue, 25);
         EXPECT_EQ(localSensor(d, 1).highestValue, 25);
         EXPECT_EQ(localSensor(d, 1).recordedValue, 25);
         EXPECT_EQ(localSensor(d, 2).lowestValue, -5) << "no support: untouched";
         EXPECT_EQ(localSensor(d, 2).recordedValue, 33);
       }},
      {"SENSOR_VALUE SET one sensor answers its new values", twoSensors, set(SENSOR_VALUE, {1}),
       ACK, Bytes{1, 0, 25, 0, 25, 0, 25, 0, 25}, 33},
      {"SENSOR_VALUE SET unknown sensor", twoSensors, set(SENSOR_VALUE, {7}), NR_DATA_OUT_OF_RANGE},
      {"SENSOR_VALUE SET without data", twoSensors, set(SENSOR_VALUE), NR_FORMAT_ERROR},
      {"RECORD_SENSORS GET", twoSensors, get(RECORD_SENSORS, {1}), NR_UNSUPPORTED_COMMAND_CLASS},
      {"RECORD_SENSORS SET without data", twoSensors, set(RECORD_SENSORS), NR_FORMAT_ERROR},
      {"RECORD_SENSORS SET unknown sensor", twoSensors, set(RECORD_SENSORS, {9}),
       NR_DATA_OUT_OF_RANGE},
      {"RECORD_SENSORS SET without recording support changes nothing", twoSensors,
       set(RECORD_SENSORS, {2}), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(localSensor(d, 2).recordedValue, 33); }},
      {"RECORD_SENSORS SET records the present value", twoSensors, set(RECORD_SENSORS, {1}), ACK,
       Bytes{}, 24,
       [](RdmDevice& d) {
         EXPECT_EQ(localSensor(d, 1).recordedValue, 25);
         EXPECT_EQ(localSensor(d, 1).lowestValue, -5) << "only the recorded value";
       }},
      {"RECORD_SENSORS SET 255", twoSensors, set(RECORD_SENSORS, {255}), ACK, Bytes{}, 24,
       [](RdmDevice& d) {
         EXPECT_EQ(localSensor(d, 1).recordedValue, 25);
         EXPECT_EQ(localSensor(d, 2).recordedValue, 33);
       }},
  };
  runResponderCases(cases);
}

// Sensor 3: type 1, unit 5, prefix 0, range 0..3, normal 1000..100, support 0xFF.
const Bytes kDefinition3 = concat(
    {{3, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x03, 0x03, 0xE8, 0x00, 0x64, 0xFF}, text("Fan")});

TEST(RdmSlotSensorHandlersTest, AnswersFromDevices) {
  auto slotsWithText = [](RdmDevice& d) {
    for (int i = 0; i < 3; ++i) {
      d.slots[i].slotOffset = uint16_t(10 + i);
      setText(d.slots[i].description, "S" + std::to_string(i));
      d.slots[i].defaultValue = uint8_t(i + 1);
    }
    d.slotCount = 3;
  };
  const AnswerCase cases[] = {
      {"SLOT_INFO of 12 bytes changes nothing", slotsWithText, answerOf(SLOT_INFO, zeros(12)), true,
       nullptr, "SLOT_INFO response has invalid length 12 from 4d43:abcdef"},
      {"SLOT_INFO of 10 bytes sets two entries, keeps descriptions", slotsWithText,
       answerOf(SLOT_INFO, {0, 0, 0, 0, 1, 0, 1, 1, 0x02, 0x05}), true,
       [](const RdmDevice& d) {
         EXPECT_EQ(d.slotCount, 2);
         EXPECT_EQ(d.slots[1].slotOffset, 1);
         EXPECT_EQ(d.slots[1].slotType, 1);
         EXPECT_EQ(d.slots[1].slotLabelId, 0x0205);
         EXPECT_EQ(rdmLabelText(d.slots[1].description), "S1");
         EXPECT_EQ(d.slots[1].defaultValue, 2);
       }},
      {"SLOT_INFO empty sets count 0", slotsWithText, answerOf(SLOT_INFO, {}), true,
       [](const RdmDevice& d) { EXPECT_EQ(d.slotCount, 0); }},
      {"SLOT_INFO creates the record", nullptr, answerOf(SLOT_INFO, {0, 4, 0, 0, 1}), true,
       [](const RdmDevice& d) { EXPECT_EQ(d.slots[0].slotOffset, 4); }},
      {"DEVICE_HOURS stored and reported", nullptr, answerOf(DEVICE_HOURS, {0, 0, 1, 0}), true,
       [](const RdmDevice& d) { EXPECT_EQ(d.deviceHours, 256u); }, "", 1},
      {"LAMP_STATE the same value: no field change", [](RdmDevice& d) { d.lampState = 1; },
       answerOf(LAMP_STATE, {1}), true, nullptr, "", 0},
      {"0x8080 stored and reported", nullptr, answerOf(0x8080, {9}), true,
       [](const RdmDevice& d) { EXPECT_EQ(d.manufacturerPidValue, 9); }, "", 1},
      {"SENSOR_DEFINITION stores the definition, no field change", nullptr,
       answerOf(SENSOR_DEFINITION, kDefinition3), true,
       [](const RdmDevice& d) {
         const SensorDefinition* s = d.sensors.findValue(3);
         ASSERT_TRUE(s);
         EXPECT_EQ(s->type, 1);
         EXPECT_EQ(s->unit, 5);
         EXPECT_EQ(s->rangeMinimum, 0);
         EXPECT_EQ(s->rangeMaximum, 3);
         EXPECT_EQ(s->normalMinimum, 1000);
         EXPECT_EQ(s->normalMaximum, 100);
         EXPECT_EQ(s->recordedValueSupport, 3) << "low two bits";
         EXPECT_EQ(std::string(s->description.data()), "Fan");
       }},
      {"SENSOR_DEFINITION of 13 bytes: empty description", nullptr,
       answerOf(SENSOR_DEFINITION, Bytes(kDefinition3.begin(), kDefinition3.begin() + 13)), true,
       [](const RdmDevice& d) {
         ASSERT_TRUE(d.sensors.findValue(3));
         EXPECT_EQ(d.sensors.findValue(3)->description[0], '\0');
       }},
      {"SENSOR_DEFINITION of 12 bytes is too short", [](RdmDevice&) {},
       answerOf(SENSOR_DEFINITION, zeros(12)), true, nullptr,
       "SENSOR_DEFINITION response too short from 4d43:abcdef"},
      {"SENSOR_DEFINITION for 255", [](RdmDevice&) {},
       answerOf(SENSOR_DEFINITION, concat({{255}, zeros(12)})), true, nullptr,
       "SENSOR_DEFINITION response invalid sensor number from 4d43:abcdef"},
      {"SENSOR_DEFINITION keeps the values",
       [](RdmDevice& d) {
         SensorDefinition s;
         s.presentValue = 21;
         s.recordedValue = -3;
         d.sensors.add(uint8_t(3), s);
       },
       answerOf(SENSOR_DEFINITION, kDefinition3), true,
       [](const RdmDevice& d) {
         EXPECT_EQ(d.sensors.findValue(3)->presentValue, 21);
         EXPECT_EQ(d.sensors.findValue(3)->recordedValue, -3);
         EXPECT_EQ(d.sensors.findValue(3)->unit, 5);
       }},
      {"SENSOR_VALUE before the definition: zero definition and the values", nullptr,
       answerOf(SENSOR_VALUE, {3, 0x00, 0x15, 0xFF, 0xFF, 0x00, 0x30, 0x80, 0x00}), true,
       [](const RdmDevice& d) {
         const SensorDefinition* s = d.sensors.findValue(3);
         ASSERT_TRUE(s);
         EXPECT_EQ(s->presentValue, 21);
         EXPECT_EQ(s->lowestValue, -1);
         EXPECT_EQ(s->highestValue, 48);
         EXPECT_EQ(s->recordedValue, -32768);
         EXPECT_EQ(s->unit, 0);
       }},
      {"SENSOR_VALUE of 8 bytes creates no record", nullptr, answerOf(SENSOR_VALUE, zeros(8)),
       false, nullptr, "SENSOR_VALUE response has invalid length from 4d43:abcdef"},
      {"SENSOR_VALUE for 255 is ignored", [](RdmDevice&) {},
       answerOf(SENSOR_VALUE, {255, 0, 1, 0, 2, 0, 3, 0, 4}), true, nullptr},
      {"SENSOR_VALUE SET answer is evaluated alike", nullptr,
       makeAnswer(SENSOR_VALUE, {0, 0, 5, 0, 5, 0, 5, 0, 5}, RESPONSE_TYPE_ACK,
                  SET_COMMAND_RESPONSE),
       true, [](const RdmDevice& d) { EXPECT_EQ(d.sensors.findValue(0)->highestValue, 5); }},
  };
  runAnswerCases(cases);
}

TEST(RdmSlotSensorHandlersTest, EverySensorNumberUpTo254IsKept) {
  Engine engine;
  for (int n = 0; n < 256; ++n) {
    engine.answer(answerOf(SENSOR_VALUE, {uint8_t(n), 0, uint8_t(n), 0, 0, 0, 0, 0, 0}));
    engine.answer(answerOf(SENSOR_DEFINITION, concat({{uint8_t(n)}, zeros(12)})));
  }
  const auto record = engine.devices.copyRemoteDevice(kDevice);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sensors.size(), 255u);
  EXPECT_EQ(record->sensors.findValue(254)->presentValue, 254);
  EXPECT_FALSE(record->sensors.containsKey(255));
}

}  // namespace
