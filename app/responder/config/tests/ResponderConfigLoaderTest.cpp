// The responder configuration loader: the defaults, and one table of JSON documents with
// the message each one is refused with, or what an accepted one holds.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "ResponderConfig.h"

namespace {

using namespace std::string_literals;
using Config = ResponderConfig;

// The optional is empty for a refused document. The messages are kept in both cases, so a test can
// also demand that an accepted document printed nothing.
struct Loaded {
  std::optional<ResponderConfig> config;
  std::string errors;
};

// The text must be well-formed JSON, because parse throws before the loader is reached; the rows
// therefore test content and not syntax. The path is never opened here, but the loader derives
// other paths from it.
Loaded load(const std::string& text, const std::string& path = "scene/stage-left") {
  std::ostringstream errors;
  auto config = ResponderConfig::loadJson(nlohmann::json::parse(text), path, errors);
  return {std::move(config), errors.str()};
}

// `count` copies of `item`, joined by commas.
std::string repeated(const std::string& item, size_t count) {
  // A count of 0 gives an empty string. The comma goes before every item but the first, so the
  // result fits straight between the brackets of a JSON array, as in the tests of the largest
  // allowed counts.
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
  return text;
}

// Takes the inside of the ports array. An empty string therefore means an empty list and "5" a
// list with one entry that is no object.
std::string ports(const std::string& entries) {
  return R"({"device":{"artnet":{"ports":[)" + entries + "]}}}";
}

// A downstream device on port 1 given by its entry members.
std::string downstream(const std::string& members) {
  return ports(R"({"universe":1,"rdm_devices":[{)" + members + "}]}");
}

// The innermost wrapper for the main device. sensors and sensorSimulation build on it, so a row
// only spells out the members it is about.
std::string mainRdm(const std::string& members) {
  return R"({"device":{"rdm":{)" + members + "}}}";
}

// Takes whole entries with their braces, so a row can also pass several sensors or an entry that
// is not an object.
std::string sensors(const std::string& entries) {
  return mainRdm(R"("sensors":[)" + entries + "]");
}

// For "type":"sine" the full text becomes
// {"device":{"rdm":{"sensors":[{"simulation":{"type":"sine"}}]}}}. The sensor has no other
// members, so a refusal can only come from the simulation.
std::string sensorSimulation(const std::string& members) {
  return sensors(R"({"simulation":{)" + members + "}}");
}

// This block lives under protocols.rdm and not under device.rdm, so these rows leave the main
// device at its defaults.
std::string ftc(const std::string& members) {
  return R"({"protocols":{"rdm":{"ftc":{)" + members + "}}}}";
}

// A file entry without file_id gets the id 1. A row can therefore leave it out, while two entries
// without one collide, which the row with two empty entries expects.
std::string ftcFile(const std::string& members) { return ftc(R"("files":[{)" + members + "}]"); }

// Sig-Net enabled, with `protocol` members of protocols.signet and `device` members of
// device.signet.
std::string signet(const std::string& device, const std::string& protocol = "") {
  // The comma is added only when there are protocol members, since a trailing comma would be
  // malformed JSON. RDM is not mentioned and is on by default, so a tuid_hex given here must equal
  // the default main UID, 7ff010000001, in either case of letters. The row that accepts another
  // TUID switches RDM off and so writes its own document.
  return R"({"protocols":{"signet":{"enabled":true)" + (protocol.empty() ? "" : "," + protocol) +
         R"(}},"device":{"signet":{)" + device + "}}}";
}

// The quotes are part of the result, so it can be pasted as a JSON value. The rows use 64 digits
// for a well-formed key and 63 for one that is a digit short.
std::string hexKey(size_t digits) { return '"' + std::string(digits, 'a') + '"'; }

// An empty message also selects the branch that expects acceptance. It is a std::string and not a
// character pointer because one expected message contains a NUL; that row needs the s suffix, as a
// plain literal would end at the NUL.
struct Row {
  std::string json;
  // The one message of a refused document, without its line feed; empty for an accepted one.
  std::string message;
  // Runs only for an accepted document. Rows whose sole point is acceptance leave it null.
  std::function<void(const ResponderConfig&)> check = nullptr;
};

}  // namespace

TEST(ResponderConfigLoader, NoKeysGiveTheDefaults) {
  Loaded loaded = load("{}");
  ASSERT_TRUE(loaded.config) << loaded.errors;
  EXPECT_EQ(loaded.errors, "");
  const ResponderConfig& config = *loaded.config;

  // One output port exists even though the document names none, so the default configuration has a
  // port to work with.
  ASSERT_EQ(config.artNet.ports.size(), 1u);
  EXPECT_EQ(config.artNet.ports[0].universe, 0);
  EXPECT_EQ(config.artNet.ports[0].direction, "output");
  EXPECT_TRUE(config.artNet.ports[0].rdmDevices.empty());
  EXPECT_EQ(config.rdmDevice.uid, RdmUid(0x7FF0, 0x10000001));
  // Without a personalities list the loader makes one entry per personality and numbers the labels
  // from 1. The footprint of 0 is the device's own default.
  EXPECT_EQ(config.rdmDevice.personalities,
            (std::vector<Config::RdmPersonality>{{0, "Personality 1"}}));
  // The services checked here all have to be switched on explicitly. Art-Net differs: it stays on
  // unless it is disabled with a proper boolean.
  EXPECT_FALSE(config.web.enabled);
  EXPECT_FALSE(config.signet.enabled);
  EXPECT_FALSE(config.tolvex.enabled);
  EXPECT_FALSE(config.wire.enabled);
  EXPECT_EQ(config.fileTransfer.directory, "/opt/orvane/update");
  // A single file with the id 1 is offered by default, with a path relative to the directory
  // above.
  ASSERT_EQ(config.fileTransfer.files.size(), 1u);
  EXPECT_EQ(config.fileTransfer.files[0].fileId, 1);
  EXPECT_EQ(config.fileTransfer.files[0].path, "software-update.bin");
  EXPECT_EQ(config.artNet.oemCode, 0x7A51);
  // 16 * 1024 * 1024 is 16777216 bytes. The unsigned factor matches the type of the member and
  // avoids a signed comparison.
  EXPECT_EQ(config.fileTransfer.uploadMaxBytes, 16u * 1024 * 1024);
  EXPECT_NE(config.llrpCid, (std::array<uint8_t, 16>{}));  // a fresh random component id
}

TEST(ResponderConfigLoader, DerivedMembersFollowTheMainDeviceAndThePath) {
  Loaded loaded = load(R"({"device":{"rdm":{"device_label":"Truss 3","model_description":"Dim",
                                             "software_version_label":"2.1"}}})",
                       "scene/truss-3");
  ASSERT_TRUE(loaded.config) << loaded.errors;
  const ResponderConfig& config = *loaded.config;
  // A label set only on the main RDM device is passed on to the other protocols, which configure
  // none of their own here. The endpoint label adds " Output" to it.
  EXPECT_EQ(config.signet.deviceLabel, "Truss 3");
  EXPECT_EQ(config.signet.endpointLabel, "Truss 3 Output");
  EXPECT_EQ(config.tolvex.deviceName, "Truss 3");
  EXPECT_EQ(config.tolvex.deviceType, "Dim");
  EXPECT_EQ(config.tolvex.bootVersion, "2.1");
  // The manufacturer's four digits followed by the device id's eight, from the default UID
  // 7FF0:10000001.
  EXPECT_EQ(config.signet.tuidHex, "7ff010000001");
  // Records that the TUID was derived and not configured.
  EXPECT_TRUE(config.tuidFromRdmUid);
  // The suffixes are appended to the configuration path as a whole, so two configurations in the
  // same folder get separate session and credential files.
  EXPECT_EQ(config.signet.sessionStatePath, "scene/truss-3.signet-session");
  EXPECT_EQ(config.signet.credentialStorePath, "scene/truss-3.signet-credentials");
}

// Each row is a complete document loaded on its own, so rows do not affect one another and their
// order only serves the reader. Many come in pairs around a limit, one just inside and one just
// outside. Some pairs show that a check depends on a switch: a wire baud of 0 is refused while the
// simulation is enabled and accepted while it is off.
TEST(ResponderConfigLoader, EachDocumentIsRefusedWithItsMessageOrHoldsWhatItSays) {
  // Most simple values are repaired rather than refused. A root that is no object counts as having
  // no keys, and a value of the wrong type keeps the default, so port "8081" or 8081.5 leaves
  // 8080. A port is clamped, 0 to 1 and 70000 to 65535, while the Art-Net net is cut to eight
  // bits, 300 - 256 = 44. Names with a fixed set of choices are matched without regard to case in
  // the log level and UID mode, and an unknown one is refused.
  const std::vector<Row> rows = {
      // A root that is no object, names and narrowing of the value readers.
      {"[]", "", [](auto& c) { EXPECT_EQ(c.rdmDevice.uid, RdmUid(0x7FF0, 0x10000001)); }},
      {R"({"logging":{"level":"DEBUG"}})", "", [](auto& c) { EXPECT_EQ(c.logLevel, 1); }},
      {R"({"logging":{"level":"trace"}})",
       "Invalid logging.level: trace (expected verbose, debug, info, warning, error, fatal, or "
       "none)"},
      {R"({"logging":{"level":7}})", "", [](auto& c) { EXPECT_EQ(c.logLevel, 2); }},
      {R"({"web":{"port":0}})", "", [](auto& c) { EXPECT_EQ(c.web.port, 1); }},
      {R"({"web":{"port":70000}})", "", [](auto& c) { EXPECT_EQ(c.web.port, 65535); }},
      {R"({"web":{"port":"8081"}})", "", [](auto& c) { EXPECT_EQ(c.web.port, 8080); }},
      {R"({"web":{"port":8081.5}})", "", [](auto& c) { EXPECT_EQ(c.web.port, 8080); }},
      {R"({"device":{"artnet":{"net":300}}})", "", [](auto& c) { EXPECT_EQ(c.artNet.net, 44); }},
      {mainRdm(R"("software_version":-1,"model_id":2.9,"dmx_footprint":1e12)"), "",
       [](auto& c) {
         // A negative number becomes 0 for an unsigned member instead of wrapping to a huge one.
         EXPECT_EQ(c.rdmDevice.softwareVersionId, 0u);
         // The fraction is dropped, not rounded, so 2.9 gives 2.
         EXPECT_EQ(c.rdmDevice.modelId, 2);
         // 1e12 ends at the largest 16-bit value. Merely keeping its low 16 bits would give
         // 0x1000. An integer just past the range does wrap: the device_id 4294967298 in the next
         // row is 2^32 + 2 and becomes 2.
         EXPECT_EQ(c.rdmDevice.dmxFootprint, 0xFFFF);
       }},
      {R"({"device":{"rdm":{"uid":{"device_id":4294967298}}}})", "",
       [](auto& c) { EXPECT_EQ(c.rdmDevice.uid.deviceId, 2u); }},
      {R"({"app":{"tick_interval_ms":-5}})", "", [](auto& c) { EXPECT_EQ(c.tickIntervalMs, 0u); }},
      {R"({"protocols":{"artnet":{"enabled":"no"}}})", "",
       [](auto& c) { EXPECT_TRUE(c.artNetEnabled); }},
      {R"({"device":{"rdm":{"uid":{"mode":"Persistent"}}}})", "",
       [](auto& c) { EXPECT_EQ(c.rdmUidMode, Config::RdmUidMode::Persistent); }},
      {R"({"device":{"rdm":{"uid":{"mode":"relative"}}}})",
       "Invalid device.rdm.uid.mode: relative (expected 'absolute', 'dynamic', or 'persistent')"},
      {R"({"simulation":{"wire":{"collision_policy":"queue-new"}}})", "",
       [](auto& c) { EXPECT_EQ(c.wire.collisionPolicy, Config::WireCollisionPolicy::QueueNew); }},
      {R"({"simulation":{"wire":{"collision_policy":"drop"}}})",
       "Invalid simulation.wire.collision_policy: drop (expected 'discard_new', 'queue_new', or "
       "'corrupt_current')"},
      {R"({"simulation":{"wire":{"enabled":true,"baud":0}}})",
       "Invalid simulation.wire.baud (must be > 0)"},
      {R"({"simulation":{"wire":{"enabled":true,"bits_per_slot":0}}})",
       "Invalid simulation.wire.bits_per_slot (must be > 0)"},
      {R"({"simulation":{"wire":{"enabled":true,"collision_policy":"queue_new","queue_limit":0}}})",
       "Invalid simulation.wire.queue_limit (must be > 0 when collision_policy is queue_new)"},
      {R"({"simulation":{"wire":{"baud":0}}})", "", [](auto& c) { EXPECT_EQ(c.wire.baud, 0u); }},

      // The main RDM device and the queued-message delays.
      {R"({"device":{"rdm":{"uid":{"manufacturer":0,"device_id":0}}}})", "Invalid device.rdm.uid"},
      {R"({"device":{"rdm":{"uid":{"manufacturer":65535,"device_id":4294967295}}}})",
       "Invalid device.rdm.uid"},
      {mainRdm(R"("personality_count":0)"),
       "Invalid device.rdm.personality_count (supported range: 1..255)"},
      {mainRdm(R"("personality_count":2,"current_personality":3)"),
       "Invalid device.rdm.current_personality (must be within 1..personality_count)"},
      {mainRdm(R"("personality_count":3,"dmx_footprint":12)"), "",
       [](auto& c) {
         // A count without a list makes that many entries, all with the device footprint of 12.
         // When both are given, their lengths must agree; the loader neither pads nor trims the
         // list.
         EXPECT_EQ(c.rdmDevice.personalities,
                   (std::vector<Config::RdmPersonality>{
                       {12, "Personality 1"}, {12, "Personality 2"}, {12, "Personality 3"}}));
       }},
      {mainRdm(R"("personality_count":3,"personalities":[{},{}])"),
       "RDM personalities length must match personality_count"},
      {mainRdm(R"("personalities":{})"), "Invalid RDM personalities (expected array)"},
      {mainRdm(R"("personalities":[7])"), "Invalid RDM personality entry (expected object)"},
      {mainRdm(R"("personalities":[{"dmx_footprint":65537,"label":3}])"), "",
       [](auto& c) {
         // 65537 is 65536 + 1 and keeps only its low 16 bits. A label that is not a string becomes
         // empty, while an entry that is not an object is refused.
         EXPECT_EQ(c.rdmDevice.personalities, (std::vector<Config::RdmPersonality>{{1, ""}}));
       }},
      {mainRdm(R"("disabled_pids":["device-label","DEVICE_LABEL","identify device"])"), "",
       [](auto& c) {
         // Names are brought to upper case with underscores before they are compared, so the first
         // two entries are the same PID and only one is kept. A refused name is reported as it was
         // written, lamp-hours and not LAMP_HOURS.
         EXPECT_EQ(c.rdmDevice.disabledPids,
                   (std::vector<std::string>{"DEVICE_LABEL", "IDENTIFY_DEVICE"}));
       }},
      {mainRdm(R"("disabled_pids":["RESET_DEVICE"])"),
       "Unknown or non-toggleable PID in disabled_pids: RESET_DEVICE"},
      {mainRdm(R"("disabled_pids":["lamp-hours"])"),
       "Unknown or non-toggleable PID in disabled_pids: lamp-hours"},
      {mainRdm(R"("disabled_pids":[130])"), "disabled_pids entries must be strings"},
      {mainRdm(R"("disabled_pids":"DEVICE_LABEL")"), "disabled_pids must be an array of PID names"},
      {R"({"device":{"rdm_defaults":{"disabled_pids":null}}})",
       "disabled_pids must be an array of PID names"},
      {mainRdm(R"("product_details":[)" + repeated("1", 115) + "]"), "",
       [](auto& c) { EXPECT_EQ(c.rdmDevice.productDetailIds.size(), 115u); }},
      {mainRdm(R"("product_details":[)" + repeated("1", 116) + "]"),
       "Too many RDM product_details (max 115)"},
      {mainRdm(R"("product_details":[-1])"),
       "Invalid RDM product_details entry (expected 0..65535)"},
      {mainRdm(R"("product_details":[1.5])"),
       "Invalid RDM product_details entry (expected 0..65535)"},
      {mainRdm(R"("product_details":5)"),
       "Invalid RDM product_details (expected array of E1.20 product detail ids)"},
      {R"({"protocols":{"rdm":{"queued_messages":[{"pid":"device-label","delay_ms":5},
                                                  {"pid":130,"delay_ms":1},
                                                  {"pid":130,"delay_ms":2}]}}})",
       "",
       [](auto& c) {
         // An ASSERT inside a lambda leaves only the lambda, not the test, which is enough here to
         // protect the indexing below. The later rows still run.
         ASSERT_EQ(c.queuedMessageDelays.size(), 3u);
         // A PID may be given by name or by number: device-label and 130 both mean 0x0082.
         EXPECT_EQ(c.queuedMessageDelays[0].pid, 0x0082);
         // The same PID may appear repeatedly, and the entries keep their order, so the third one
         // still has its own delay. A delay left out is refused instead of being taken as 0.
         EXPECT_EQ(c.queuedMessageDelays[2].delayMs, 2u);
       }},
      {R"({"protocols":{"rdm":{"queued_messages":{}}}})",
       "Invalid protocols.rdm.queued_messages (expected array)"},
      {R"({"protocols":{"rdm":{"queued_messages":[{"delay_ms":5}]}}})",
       "Invalid protocols.rdm.queued_messages entry (expected object with pid)"},
      {R"({"protocols":{"rdm":{"queued_messages":[{"pid":70000,"delay_ms":5}]}}})",
       "Invalid protocols.rdm.queued_messages pid"},
      {R"({"protocols":{"rdm":{"queued_messages":[{"pid":"QUEUED_MESSAGE","delay_ms":5}]}}})",
       "protocols.rdm.queued_messages cannot delay QUEUED_MESSAGE"},
      {R"({"protocols":{"rdm":{"queued_messages":[{"pid":130}]}}})",
       "Invalid protocols.rdm.queued_messages delay_ms (must be > 0)"},

      // Sensors and their simulation.
      {sensors(R"({"number":1},{})"), "Duplicate RDM sensor number"},
      {sensors(R"({"type":200,"unit":"volts-dc","prefix":"milli"})"), "",
       [](auto& c) {
         // Type, unit and prefix each accept a number or a name. Numbers are kept if they fit in a
         // byte, so type 200 passes and unit 256 does not; names map to the E1.20 codes, volts-dc
         // to 0x02 and milli to 0x03. A sensor without a number still receives one, which is why
         // an empty second entry can collide with number 1 in the row above.
         const Config::Sensor& sensor = c.rdmDevice.sensors.at(0);
         EXPECT_EQ(sensor.type, 200);
         EXPECT_EQ(sensor.unit, 0x02);
         EXPECT_EQ(sensor.prefix, 0x03);
       }},
      {sensors(R"({"type":"warmth"})"), "Invalid RDM sensor type"},
      {sensors(R"({"unit":256})"), "Invalid RDM sensor unit"},
      {sensors(R"({"prefix":true})"), "Invalid RDM sensor prefix"},
      {sensors(R"({"range_min":10,"range_max":9})"), "Invalid RDM sensor range"},
      {sensors(R"({"description":")" + std::string(33, 'x') + R"("})"),
       "Invalid RDM sensor description (maximum is 32 characters)"},
      {sensors(R"({"present_value":40000,"lowest_detected_value":-3})"), "",
       [](auto& c) {
         const Config::Sensor& sensor = c.rdmDevice.sensors.at(0);
         // 40000 does not fit a signed 16-bit value and is clamped to 32767; wrapping would have
         // made it -25536.
         EXPECT_EQ(sensor.presentValue, 32767);
         EXPECT_EQ(sensor.lowestDetectedValue, -3);
         // The highest value was not configured and ends up equal to the clamped present value,
         // whereas the configured lowest value of -3 is kept.
         EXPECT_EQ(sensor.highestDetectedValue, 32767);
       }},
      {sensors(repeated("{}", 33)), "Invalid RDM sensors (maximum is 32)"},
      {sensors("3"), "Invalid RDM sensor entry (expected object)"},
      {mainRdm(R"("sensors":{})"), "Invalid RDM sensors (expected array)"},
      {sensors(R"({"simulation":{"value":3}})"),
       "Invalid sensor simulation (expected object with type)"},
      {sensorSimulation(R"("type":"cosine")"), "Invalid sensor simulation type"},
      {sensorSimulation(R"("type":"sine","period_ms":0)"),
       "Invalid sensor simulation period_ms (must be > 0)"},
      {sensorSimulation(R"("type":"constant","period_ms":0)"), "", nullptr},
      {sensorSimulation(R"("type":"series","interpolation":"cubic","points":[])"),
       "Invalid sensor series interpolation"},
      {sensorSimulation(R"("type":"time-series","interpolation":"step",
                           "points":[{"time_ms":0,"value":1},{"time_ms":5000,"value":2},
                                     {"time_ms":2000,"value":3}])"),
       "",
       [](auto& c) {
         const Config::SensorSimulation& simulation = c.rdmDevice.sensors.at(0).simulation;
         // time-series is accepted as another spelling of series.
         EXPECT_EQ(simulation.type, Config::SensorSimulationType::Series);
         // The points were given at 0, 5000 and 2000 ms and come back in time order. Two points at
         // the same time have no defined order and are refused as duplicates.
         EXPECT_EQ(simulation.points,
                   (std::vector<Config::SeriesPoint>{{0, 1}, {2000, 3}, {5000, 2}}));
         // No period was given, so it is the time of the last point after sorting, 5000 ms. An
         // explicit period of 0 is refused for a sine but accepted for a constant, which does not
         // vary over time.
         EXPECT_EQ(simulation.periodMs, 5000u);
         EXPECT_FALSE(simulation.linearInterpolation);
       }},
      {sensorSimulation(R"("type":"series","points":[{"time_ms":1000,"value":1},
                                                       {"time_ms":1000,"value":2}])"),
       "Duplicate sensor series time_ms"},
      {sensorSimulation(R"("type":"series","points":[])"),
       "Invalid sensor series simulation points"},
      {sensorSimulation(R"("type":"series","points":[{"time_ms":1}])"),
       "Invalid sensor series point"},

      // Ports and their downstream devices.
      {ports(""), "", [](auto& c) { EXPECT_EQ(c.artNet.ports.size(), 1u); }},
      {ports("5"), "",
       [](auto& c) {
         // An entry that is not an object still counts as a port and gets the default values.
         // Downstream devices are stricter: one that is not an object is refused.
         ASSERT_EQ(c.artNet.ports.size(), 1u);
         EXPECT_EQ(c.artNet.ports[0].universe, 0);
       }},
      {ports(repeated(R"({"universe":3})", 8)), "",
       [](auto& c) { EXPECT_EQ(c.artNet.ports.size(), 8u); }},
      {ports(repeated(R"({"universe":3})", 9)), "Invalid device.artnet.ports: at most 8 ports"},
      {ports(R"({"universe":259,"direction":"INPUT"})"), "",
       [](auto& c) {
         // 259 is 256 + 3 and is narrowed to 3 without a message.
         EXPECT_EQ(c.artNet.ports[0].universe, 3);
         // The direction is stored as written, so code that compares it has to allow for other
         // cases of letters.
         EXPECT_EQ(c.artNet.ports[0].direction, "INPUT");
         // The Sig-Net endpoint takes its universe from the port, after the narrowing.
         EXPECT_EQ(c.signet.endpointUniverse, 3);
       }},
      {ports(
           R"({"rdm_devices":[{"uid":{"device_id":7}}]},{"rdm_devices":[{"uid":{"device_id":7}}]})"),
       "Duplicate RDM UID in configuration: 7ff0:7"},
      {downstream(R"("model_id":4)"), "Duplicate RDM UID in configuration: 7ff0:10000001"},
      {ports(R"({"rdm_devices":[3]})"),
       "Invalid device.artnet.ports rdm_devices entry (expected object)"},
      {R"({"device":{"rdm":{"product_details":[9],"sensors":[{}],"personality_count":2},
                     "rdm_defaults":{"disabled_pids":["SENSOR_VALUE"]},
                     "artnet":{"ports":[{"rdm_devices":[
                         {"uid":{"device_id":2},"identify":true,"dmx_footprint":6},
                         {"uid":{"device_id":3},"disabled_pids":[]}]}]}}})",
       "",
       [](auto& c) {
         // The document gives the main device values that a downstream device may inherit. The UID
         // is inherited too, so a device without one collides with the main device, as an earlier
         // row expects. UIDs must be unique across the whole configuration: the same id on two
         // different ports is also refused.
         const auto& devices = c.artNet.ports.at(0).rdmDevices;
         ASSERT_EQ(devices.size(), 2u);
         EXPECT_EQ(devices[0].uid, RdmUid(0x7FF0, 2));
         // The downstream entry uses the boolean identify, which is stored as state 1.
         EXPECT_EQ(devices[0].identifyState, 1);
         EXPECT_EQ(devices[0].productDetailIds, std::vector<uint16_t>{9});
         // Sensors are the exception: those of the main device are not passed on.
         EXPECT_TRUE(devices[0].sensors.empty());
         // The count of 2 comes from the main device and the footprint of 6 from the entry itself.
         // The list is made anew from both instead of being copied from the main device.
         EXPECT_EQ(devices[0].personalities, (std::vector<Config::RdmPersonality>{
                                                 {6, "Personality 1"}, {6, "Personality 2"}}));
         // With no list of its own, the device takes the one from rdm_defaults.
         EXPECT_EQ(devices[0].disabledPids, std::vector<std::string>{"SENSOR_VALUE"});
         EXPECT_FALSE(devices[0].hasOwnDisabledPids);
         EXPECT_TRUE(devices[1].disabledPids.empty());
         // An empty list is still the device's own choice and turns off the inherited one. The
         // flag keeps the two cases apart, which the contents of the list alone could not do.
         EXPECT_TRUE(devices[1].hasOwnDisabledPids);
       }},
      {downstream(R"("uid":{"manufacturer":0,"device_id":0})"),
       "Invalid RDM uid in port rdm_devices entry"},
      {downstream(R"("uid":{"device_id":5},"personality_count":0)"),
       "Invalid personality_count (must be >= 1)"},
      {downstream(R"("uid":{"device_id":5},"current_personality":2)"),
       "Invalid current_personality (must be within 1..personality_count)"},
      {downstream(R"("uid":{"device_id":5},"sensors":[{"unit":"parsec"}])"),
       "Invalid RDM sensor unit"},

      // LLRP, interface and listeners.
      {R"({"device":{"llrp":{"cid":"{01234567-89ab-cdef-0123-456789ABCDEF}"}}})", "",
       [](auto& c) {
         // Braces and hyphens are skipped and both cases of letters accepted, which leaves 32
         // digits for the 16 bytes. The two rows that follow have 31 and 33 digits and are both
         // refused, so a value is neither padded nor cut.
         EXPECT_EQ(c.llrpCid,
                   (std::array<uint8_t, 16>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01,
                                            0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
       }},
      {R"({"device":{"llrp":{"cid":"0123456789abcdef0123456789abcde"}}})",
       "Invalid device.llrp.cid format, expected 32 hex chars (UUID format accepted)"},
      {R"({"device":{"llrp":{"cid":"0123456789abcdef0123456789abcdef0"}}})",
       "Invalid device.llrp.cid format, expected 32 hex chars (UUID format accepted)"},
      {R"({"network":{"interface":{"ip":"0.0.0.0"}}})", "Invalid network.interface.ip: 0.0.0.0"},
      {R"({"network":{"interface":{"ip":"10.0.0"}}})", "Invalid network.interface.ip: 10.0.0"},
      {R"({"web":{"enabled":true,"bind_address":"::1"}})", "", nullptr},
      {R"({"web":{"enabled":true,"bind_address":"localhost"}})",
       "Invalid web.bind_address: localhost"},
      {R"({"protocols":{"tolvex":{"enabled":true,"bind_address":""}}})",
       "Invalid protocols.tolvex.bind_address: "},
      {R"({"web":{"enabled":true},"protocols":{"tolvex":{"enabled":true,"http_port":8080}}})",
       "web and Tolvex HTTP listeners cannot use the same bind_address/port combination"},
      // The web UI listens on loopback unless told otherwise; a wildcard overlaps every address.
      {R"({"web":{"enabled":true},
           "protocols":{"tolvex":{"enabled":true,"http_port":8080,"bind_address":"127.0.0.1"}}})",
       "web and Tolvex HTTP listeners cannot use the same bind_address/port combination"},
      {R"({"web":{"enabled":true,"bind_address":"0.0.0.0"},
           "protocols":{"tolvex":{"enabled":true,"http_port":8080,"bind_address":"10.0.0.1"}}})",
       "web and Tolvex HTTP listeners cannot use the same bind_address/port combination"},
      {R"({"web":{"enabled":true},
           "protocols":{"tolvex":{"enabled":true,"http_port":8080,"bind_address":"10.0.0.1"}}})",
       "", nullptr},

      // Sig-Net.
      {signet(R"("scope":"")"), "device.signet.scope must not be empty when SigNet is enabled"},
      {signet(R"("tuid_hex":"7ff01000000g")"),
       "Invalid device.signet.tuid_hex, expected 12 hex chars"},
      {signet(R"("tuid_hex":"7FF010000001")"), "", nullptr},
      {signet(R"("tuid_hex":"7ff010000002")"),
       "device.signet.tuid_hex must match device.rdm.uid when RDM is enabled"},
      {R"({"protocols":{"signet":{"enabled":true},"rdm":{"enabled":false}},
           "device":{"signet":{"tuid_hex":"7ff010000002"}}})",
       "", nullptr},
      {signet("", R"("security_mode":"Open")"),
       "Invalid protocols.signet.security_mode, expected secure or open"},
      {signet(R"("k0_hex":"abc")"), "Invalid device.signet.k0_hex, expected 64 hex chars"},
      {signet(R"("root_key_hex":)" + hexKey(64) + R"(,"sender_key_hex":)" + hexKey(64)),
       "device.signet must contain K0 onboarding material or derived keys, not both"},
      {signet(R"("sender_key_hex":)" + hexKey(64)),
       "device.signet must contain all four derived Sig-Net keys"},
      {signet(R"("manager_global_key_hex":)" + hexKey(64) + R"(,"manager_local_key_hex":)" +
              hexKey(64) + R"(,"sender_key_hex":)" + hexKey(64) + R"(,"citizen_key_hex":)" +
              hexKey(63)),
       "Invalid device.signet.citizen_key_hex, expected 64 hex chars"},
      {signet(R"("k0_hex":)" + hexKey(64) + R"(,"sender_key_hex":)" + hexKey(64),
              R"("security_mode":"open")"),
       "",
       [](auto& c) {
         // In secure mode the same mix of K0 and a derived key is refused, as is a derived key
         // without the other three. Open mode drops these rules about combinations, but each key
         // that is given must still be well formed, as the next row shows with 63 digits.
         EXPECT_TRUE(c.signet.openSecurity);
         // K0 is kept in the configuration even though open mode is selected.
         EXPECT_EQ(c.signet.k0Hex, std::string(64, 'a'));
       }},
      {signet(R"("sender_key_hex":)" + hexKey(63), R"("security_mode":"open")"),
       "Invalid device.signet.sender_key_hex, expected 64 hex chars"},
      {signet(R"("protocol_version":256)"),
       "Invalid device.signet.protocol_version, expected >= 1"},

      // File transfer.
      {ftc(""), "",
       [](auto& c) {
         // An empty ftc object has to give the same values as leaving the block out altogether.
         const Config::FileTransfer& block = c.fileTransfer;
         EXPECT_EQ(block.directory, "/opt/orvane/update");
         EXPECT_EQ(block.timing.uploadBlockSize, 224);
         // The download block is one byte smaller than the upload block. Both defaults are also
         // the largest values allowed: 225 for upload and 224 for download are refused.
         EXPECT_EQ(block.timing.downloadBlockSize, 223);
         EXPECT_EQ(block.timing.initialDelayMs, 0u);
         ASSERT_EQ(block.files.size(), 1u);
         EXPECT_EQ(block.files[0].path, "software-update.bin");
       }},
      {R"({"integration":{"software_extraction_path":""}})", "",
       [](auto& c) { EXPECT_EQ(c.fileTransfer.directory, "/opt/orvane/ftc"); }},
      {R"({"protocols":{"rdm":{"ftc":[]}}})", "Invalid protocols.rdm.ftc (expected object)"},
      {ftc(R"("timing":1)"), "Invalid protocols.rdm.ftc.timing (expected object)"},
      {ftc(R"("timing":{"upload_block_size":225})"),
       "Invalid protocols.rdm.ftc.timing.upload_block_size (valid range: 1..224)"},
      {ftc(R"("timing":{"upload_block_size":0})"),
       "Invalid protocols.rdm.ftc.timing.upload_block_size (valid range: 1..224)"},
      {ftc(R"("timing":{"download_block_size":224})"),
       "Invalid protocols.rdm.ftc.timing.download_block_size (valid range: 1..223)"},
      {ftc(R"("timing":{"initial_delay_ms":4194304,"inter_packet_delay_ms":65537})"), "",
       [](auto& c) {
         // The limit itself, 4194304, is accepted and one more is refused. This delay is checked,
         // not narrowed.
         EXPECT_EQ(c.fileTransfer.timing.initialDelayMs, 4194304u);
         // The delay between packets has no such check: 65537 keeps its low 16 bits and becomes 1.
         EXPECT_EQ(c.fileTransfer.timing.interPacketDelayMs, 1);
       }},
      {ftc(R"("timing":{"initial_delay_ms":4194305})"),
       "Invalid protocols.rdm.ftc.timing.initial_delay_ms (valid range: 0..4194304)"},
      {ftc(R"("upload_max_bytes":0)"), "Invalid protocols.rdm.ftc.upload_max_bytes (must be > 0)"},
      {ftc(R"("upload_max_bytes":-4)"), "Invalid protocols.rdm.ftc.upload_max_bytes (must be > 0)"},
      {ftc(R"("upload_max_bytes":4096,"directory":"")"), "",
       [](auto& c) {
         // A valid limit is taken as given. 0 and -4 are refused instead of being clamped, unlike
         // the negative software_version near the top of the table.
         EXPECT_EQ(c.fileTransfer.uploadMaxBytes, 4096u);
         EXPECT_EQ(c.fileTransfer.directory, "");
       }},
      {ftc(R"("files":{})"), "Invalid protocols.rdm.ftc.files (expected array)"},
      {ftc(R"("files":[])"), "Invalid protocols.rdm.ftc.files (at least one file is required)"},
      {ftc(R"("files":[1])"), "Invalid protocols.rdm.ftc.files entry (expected object)"},
      {ftc(R"("files":[{},{}])"), "Duplicate protocols.rdm.ftc.files file_id: 1"},
      {ftcFile(R"("file_id":255)"),
       "Invalid protocols.rdm.ftc.files file_id (valid range: 1..254)"},
      {ftcFile(R"("file_id":256)"),
       "Invalid protocols.rdm.ftc.files file_id (valid range: 1..254)"},
      {ftcFile(R"("path":"../x")"),
       "Invalid protocols.rdm.ftc.files path: ../x (must be relative and stay inside directory)"},
      {ftcFile(R"("path":"fw/../../x")"),
       "Invalid protocols.rdm.ftc.files path: fw/../../x (must be relative and stay inside "
       "directory)"},
      {ftcFile(R"("path":"/etc/passwd")"),
       "Invalid protocols.rdm.ftc.files path: /etc/passwd (must be relative and stay inside "
       "directory)"},
      {ftcFile(R"("path":"")"),
       "Invalid protocols.rdm.ftc.files path:  (must be relative and stay inside directory)"},
      {ftcFile(R"("path":"C:fw.bin")"),
       "Invalid protocols.rdm.ftc.files path: C:fw.bin (must be relative and stay inside "
       "directory)"},
      {ftcFile(R"("path":"fw\\..\\..\\x")"),
       "Invalid protocols.rdm.ftc.files path: fw\\..\\..\\x (must be relative and stay inside "
       "directory)"},
      {ftcFile(R"("path":"..\u0000.bin")"),
       "Invalid protocols.rdm.ftc.files path: ..\0.bin (must be relative and stay inside "
       "directory)"s},
      {ftcFile(R"("path":"fw/./image..bin","download_key":"0123456789abcdef","capabilities":"x")"),
       "",
       [](auto& c) {
         const Config::FileTransferFile& file = c.fileTransfer.files.at(0);
         // A "." segment and dots within a name are allowed, and the path is stored as written,
         // without being normalised. The rows above show what is refused: a ".." segment even when
         // an ordinary folder precedes it, an absolute path, a drive prefix and backslashes used
         // as separators. These rules are applied to the text alone, so the named files need not
         // exist.
         EXPECT_EQ(file.path, "fw/./image..bin");
         // 16 bytes is the longest key accepted; the next row has 17 and is refused.
         EXPECT_EQ(file.downloadKey.size(), 16u);
         // A value that is not a number reads as 0, but the optional is set because the member was
         // present.
         EXPECT_EQ(file.capabilities, std::optional<uint32_t>(0));
       }},
      {ftcFile(R"("download_key":"0123456789abcdefg")"),
       "Invalid protocols.rdm.ftc.files download_key (maximum is 16 bytes)"},
      {ftcFile(R"("download_key_required":true)"),
       "Invalid protocols.rdm.ftc.files download_key_required (download_key must be set)"},
  };

  for (const Row& row : rows) {
    // Puts the document into each failure message, as the table gives the rows no names.
    SCOPED_TRACE(row.json);
    Loaded loaded = load(row.json);
    if (row.message.empty()) {
      // ASSERT ends the whole test here, so a row that is wrongly refused hides the rows after it.
      // It prevents the check below from reading an empty optional.
      ASSERT_TRUE(loaded.config) << loaded.errors;
      EXPECT_EQ(loaded.errors, "");
      // Calling an empty std::function throws std::bad_function_call, so rows without a check have
      // to be skipped.
      if (row.check) row.check(*loaded.config);
    } else {
      EXPECT_FALSE(loaded.config);
      // The comparison covers the whole output, so a second message, even a correct one, fails the
      // row. The loader must stop at the first error it reports.
      EXPECT_EQ(loaded.errors, row.message + "\n");
    }
  }
}
