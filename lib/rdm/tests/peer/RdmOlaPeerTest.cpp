/*
 * Runs our RDM engine against olad's dummy responders in two joined network namespaces and uses
 * ola_rdm_get's view of the same responders as the reference. UIDs come from an ArtTodRequest;
 * requests then go out as ArtRdm packets, and the answers pass through artRdmIntake() into the
 * device records. The first test reads three PIDs per responder and checks records, time stamps
 * and unified devices. The second reads the listed PIDs our handlers know, saves the answers to a
 * capture file, compares each stored value with the printed one, and finally changes the moving
 * light with SETs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ArtNetPeerSocket.h"
#include "NetworkNamespace.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmDmxPersonalityDescriptionHandler.h"
#include "RdmInterfaceHandler.h"
#include "RdmInterfaceHardwareAddressHandler.h"
#include "RdmInterfaceLabelHandler.h"
#include "RdmIpv4CurrentAddressHandler.h"
#include "RdmPersonalityHandler.h"
#include "RdmSensorDefinitionHandler.h"
#include "RdmSensorValueHandler.h"
#include "RdmSlotDescriptionHandler.h"
#include "RdmTestSupport.h"
#include "RdmUnifiedDeviceBridge.h"
#include "SimplePcapWriter.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

// olad's dummy RDM responders behind its Art-Net node: GETs written by our engine go out as
// ArtRdm, the answers come back through a stand-in for the controller's ArtRdm intake and
// end as stamped records and unified devices with the values ola_rdm_get prints.

namespace {

using namespace rdm;
using mx::test::NetnsTestbed;
using mx::test::OlaPeer;

constexpr uint16_t ARTNET_OP_TOD_DATA = 0x8100;
constexpr uint16_t ARTNET_OP_RDM = 0x8300;
// Bytes in front of the RDM message in an ArtRdm packet; the message follows without its start
// code.
constexpr size_t ARTNET_RDM_HEADER = 24;
// The UIDs start here, six bytes each. The byte just before, at 27, holds how many this packet
// carries.
constexpr size_t ARTNET_TOD_DATA_UIDS = 28;
constexpr uint8_t kPortAddress = 1;  // Net 0, Sub-Net 0, Universe 1

uint16_t opcodeOf(const std::vector<uint8_t>& packet) { return mx::test::artNetOpcodeOf(packet); }
std::vector<uint8_t> todRequest() { return mx::test::artTodRequestPacket(0, kPortAddress); }
std::vector<uint8_t> artRdm(std::span<const uint8_t> rdmWithStartCode) {
  return mx::test::artRdmPacket(rdmWithStartCode, 0, kPortAddress);
}

// The stand-in for the controller's ArtRdm intake: checks the Art-Net header and hands the
// RDM bytes (which ArtRdm carries without their start code) to the engine.
void artRdmIntake(const std::vector<uint8_t>& packet, RdmControllerManager& engine) {
  // The socket also hears other Art-Net traffic, which is dropped here together with ArtRdm
  // packets that end at the header and so have no RDM bytes to hand on.
  if (opcodeOf(packet) != ARTNET_OP_RDM || packet.size() <= ARTNET_RDM_HEADER) return;
  // The engine gets a frame for a response, but nothing is sent back from it; what counts is the
  // effect on the records and listeners.
  RdmFrame reply;
  RdmDispatchResult result;
  result.response = &reply;
  engine.receiveAnswerWithoutStartCode(std::span(packet).subspan(ARTNET_RDM_HEADER), result,
                                       RdmTransport::ART_RDM);
}

using ArtNetSocket = mx::test::ArtNetPeerSocket;

// Our namespace and olad's, joined by a veth pair, with olad's dummy device and Art-Net
// node patched to universe 1.
struct OlaBed {
  // Members are initialised in declaration order, so the bed and both namespaces exist when join()
  // runs inside the initialiser of ola. The veth pair and its addresses are therefore in place
  // before the OlaPeer is constructed.
  explicit OlaBed(mx::test::OlaPeerOptions options = {})
      : ours(bed.addNamespace("ours")), peer(bed.addNamespace("ola")), ola(join(), options) {
    ola.patchChecked(OlaPeer::kDummyDevice, 0, 1);
    // Patched as an input, so requests that reach the Art-Net node enter universe 1, where the
    // dummy device is patched too. Without both patches the responders could not be reached over
    // Art-Net.
    ola.patchChecked(OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  }
  const mx::test::NetworkNamespace& join() {
    bed.addVethPair(ours, "veth-m", peer, "veth-o");
    ours.addAddress("veth-m", "10.95.0.1/24");
    peer.addAddress("veth-o", "10.95.0.2/24");
    return peer;
  }

  // The order of these members matters: the two references come from the bed, and ola needs both.
  // Destruction runs in reverse, so ola goes before the namespaces it uses.
  NetnsTestbed bed;
  mx::test::NetworkNamespace& ours;
  mx::test::NetworkNamespace& peer;
  OlaPeer ola;
};

// The UIDs of the ArtTodData olad's node answers an ArtTodRequest with, sorted.
std::vector<RdmUid> discoverUids(ArtNetSocket& socket) {
  std::vector<RdmUid> uids;
  // The broadcast address of the /24 network, so the request needs no knowledge of the node's own
  // address.
  socket.send("10.95.0.255", todRequest());
  for (const auto& packet : socket.receive(1000)) {
    // Packets shorter than 28 bytes are skipped, which also keeps the subtraction in the next line
    // from wrapping below zero.
    if (opcodeOf(packet) != ARTNET_OP_TOD_DATA || packet.size() < ARTNET_TOD_DATA_UIDS) continue;
    // Takes the smaller of the announced count and the number of whole UIDs that fit. A 64-byte
    // packet has room for (64 - 28) / 6 = 6, so a count byte of 10 would still read just 6.
    const size_t count = std::min<size_t>(packet[27], (packet.size() - 28) / 6);
    for (size_t i = 0; i < count; ++i)
      uids.push_back(readRdmUid(packet, ARTNET_TOD_DATA_UIDS + 6 * i));
  }
  // std::unique removes equal neighbours only, so sorting has to come first. Duplicates appear
  // when the same UID is announced in more than one packet.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// ola_rdm_get prints a label as it is and a number after its name ("DMX Address: 1").
std::string olaValue(const std::string& output, bool named = false) {
  // With named set, "DMX Address: 1\n" has its colon at 11, so the text from 13 is kept and
  // trimmed to "1". For labels named stays false, because a label may itself contain a colon and
  // must be compared whole.
  const size_t colon = output.find(": ");
  std::string value = named && colon != std::string::npos ? output.substr(colon + 2) : output;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

TEST(RdmOlaPeerTest, GetsOverArtRdmFillOneStampedRecordAndUnifiedDevicePerResponder) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  OlaBed testbed;
  auto& ours = testbed.ours;
  OlaPeer& ola = testbed.ola;

  OVConfig config;
  // The clock stands still unless the test moves it, so the time stamp of each record can be
  // compared for equality with the clock afterwards.
  rdm_test::ManualProcessClock clock(1'800'000'000'000'000);
  RdmDeviceInfoManager devices;
  RdmControllerManager engine(devices, clock, config);
  UnifiedDeviceManager unified;
  RdmUnifiedDeviceBridge bridge(&devices);
  // The bridge is connected before the first request, so the unified devices come into being as
  // answers reach the records.
  bridge.setUnifiedDeviceManager(&unified);
  std::map<std::pair<RdmUid, uint16_t>, uint16_t> nacks;
  // NACKs are noted per responder and PID while answers are processed, so that they can later be
  // set beside what ola_rdm_get prints.
  engine.dispatcher().addResponseListener([&](const RdmResponseDetails& details) {
    if (details.packet->responseType() == RESPONSE_TYPE_NACK_REASON) {
      nacks[{details.packet->sourceUid(), details.packet->parameterId()}] = details.nackReason;
    }
  });

  const std::vector<uint16_t> pids = {DEVICE_LABEL, MANUFACTURER_LABEL, DMX_START_ADDRESS};
  std::vector<RdmUid> uids;
  ours.run([&] {
    // A socket belongs to the network namespace it is created in, so it has to be made inside
    // run() to reach olad over the veth pair.
    ArtNetSocket socket;
    uids = discoverUids(socket);
    // One buffer serves all requests; each is sent before the next one is written.
    std::array<uint8_t, 257> buffer{};
    for (const RdmUid& uid : uids) {
      for (uint16_t pid : pids) {
        socket.send("10.95.0.2", artRdm(engine.writeRequest(uid, buffer, GET_COMMAND, pid, {})));
        for (const auto& packet : socket.receive(1000, true)) artRdmIntake(packet, engine);
      }
    }
    // Collects answers that came too late for the wait after their own request, so a slow
    // responder still fills its record.
    for (const auto& packet : socket.receive(200)) artRdmIntake(packet, engine);
  });
  // The loop below would pass without checking anything if discovery found nothing; olad's log is
  // attached to explain a short list.
  ASSERT_GE(uids.size(), 5u) << ola.log();

  // Each responder answered several requests, so equal counts show that repeated answers update
  // one record and one unified device instead of adding more.
  EXPECT_EQ(devices.remoteDeviceCount(), uids.size());
  EXPECT_EQ(unified.deviceCount(), uids.size());
  for (const RdmUid& uid : uids) {
    const std::string uidText = StringFunctions::rdmUidToString(uid);
    SCOPED_TRACE(uidText);
    const auto record = devices.copyRemoteDevice(uid);
    ASSERT_TRUE(record) << ola.log();
    EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);
    EXPECT_EQ(record->lastSeen, clock.nowMicros());
    const auto label = ola.rdmGet(1, uidText, "device_label");
    const auto manufacturer = ola.rdmGet(1, uidText, "manufacturer_label");
    const auto address = ola.rdmGet(1, uidText, "dmx_start_address");
    EXPECT_EQ(rdmLabelText(record->deviceLabel), olaValue(label.output)) << label.output;
    EXPECT_EQ(rdmLabelText(record->manufacturerLabel), olaValue(manufacturer.output))
        << manufacturer.output;
    // Not each responder has a start address. ola_rdm_get either reports a NACK, prints the
    // address, or fails in another way; the record must hold 0 in the first and last case and the
    // printed number in the second.
    if (address.output.find("NACKed: Unknown PID") != std::string::npos) {
      EXPECT_EQ(record->dmxStartAddress, 0);
      EXPECT_EQ(nacks[std::make_pair(uid, uint16_t(DMX_START_ADDRESS))], NR_UNKNOWN_PID)
          << "we heard the same NACK";
    } else if (address.ok()) {
      EXPECT_EQ(std::to_string(record->dmxStartAddress), olaValue(address.output, true))
          << address.output;
    } else {
      EXPECT_EQ(record->dmxStartAddress, 0) << "a responder without a start address";
    }
    // The pointer, not a copy, is needed here: the check below compares addresses to show that the
    // unified device refers to the very record the answers filled.
    const RdmDevice* stored = devices.getRemoteDevice(uid);
    unified.withLock([&] {
      const UnifiedDevice* device = unified.findByRdmUid(uid);
      // A failing ASSERT inside a lambda leaves only the lambda. That keeps the null pointer from
      // being used, and the loop goes on with the next UID.
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::Protocol::RDM), stored);
      EXPECT_EQ(device->getDisplayName(), olaValue(label.output));
    });
  }
}

// ---------------------------------------------------------------------------------------
// Every PID of the device-information, slot, sensor and network handlers that olad's dummy
// responders list, read over ArtRdm into our records and compared with ola_rdm_get.

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The trailing blanks are already gone, so a text of blanks is empty at this point and substr(0)
  // returns an empty string.
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\n')) ++start;
  return text.substr(start);
}

// Every value of "Key: value" lines, in order.
std::vector<std::string> olaValues(const std::string& output, const std::string& key) {
  // Lines are trimmed before matching, so indentation does not matter. The key must start the line
  // and be followed by ": ", so "  Slots Required: 5" gives "5" for "Slots Required". A line whose
  // value is empty loses its last space in the trimming and is not matched.
  std::vector<std::string> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    line = trimmed(line);
    if (line.rfind(key + ": ", 0) == 0) out.push_back(line.substr(key.size() + 2));
  }
  return out;
}
// The first value for the key. A missing key gives a text naming the key and the whole output, so
// a failed comparison shows what ola_rdm_get really printed.
std::string olaField(const std::string& output, const std::string& key) {
  const auto all = olaValues(output, key);
  return all.empty() ? "<no " + key + " in: " + output + ">" : all.front();
}
std::string number(long value) { return std::to_string(value); }
std::string ipv4(uint32_t address) { return RdmInterfaceHandler::ipv4Text(address); }

// Texts ola_rdm_get prints for the E1.20 and E1.37-2 values the dummy responders use.
const std::map<std::string, uint16_t> kProductCategories = {
    {"Other", 0x7FFF}, {"Dimmer", 0x0500}, {"Moving yoke fixture", 0x0102}, {"Test", 0x7100}};
// These tables are read with at(), so a text that is not listed throws and fails the test instead
// of being taken for 0.
const std::map<std::string, uint8_t> kLampStates = {
    {"Off", 0}, {"On", 1}, {"Strike", 2}, {"Standby", 3}};
const std::map<std::string, uint8_t> kLampOnModes = {
    {"Off", 0}, {"DMX", 1}, {"On", 2}, {"On after calibration", 3}};
const std::map<std::string, uint8_t> kDhcpStatus = {{"Inactive", 0}, {"Active", 1}, {"Unknown", 2}};

// The moving light counts its hours and power cycles up by one on every read, so
// ola_rdm_get, reading after us, sees ours or one more.
void expectCounter(const std::string& printed, uint32_t stored) {
  // With 100 stored, both "100" and "101" pass; a gap of two or a smaller number fails.
  EXPECT_TRUE(printed == std::to_string(stored) || printed == std::to_string(stored + 1))
      << printed << " vs " << stored;
}

// One request and answer at a time over ArtRdm: sends, waits, records the answers in the capture
// and feeds them to the engine. It also hands out transaction numbers. It keeps references, so the
// socket, engine, records and capture writer must outlive it.
class OlaAnswerExchange {
 public:
  OlaAnswerExchange(ArtNetSocket& socket, RdmControllerManager& engine,
                    RdmDeviceInfoManager& devices, SimplePcapWriter& pcap)
      : socket_(socket), engine_(engine), devices_(devices), pcap_(pcap) {}

  // Sends one request and hands the matching ArtRdm answer to our intake; the answer's
  // response type, or -1 when none came.
  int exchange(std::span<const uint8_t> request) {
    // A writer that could not build its request gives an empty span. That is recorded as a
    // failure, and the return keeps the next line from reading past its end.
    EXPECT_FALSE(request.empty());
    if (request.empty()) return -1;
    // Requests still carry their start code, so the offset applies as it is. In the ArtRdm answer
    // the start code is missing and each RDM field lies one byte earlier, hence the "- 1" in the
    // two reads further down.
    const uint8_t transaction = request[rdm::RDM_OFFSET_TRANSACTION_NUMBER];
    socket_.send("10.95.0.2", artRdm(request));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    // Waits in slices of up to 200 ms until the matching answer arrives or about a second has
    // passed. Answers to earlier requests may turn up in between and do not end the wait.
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& packet : socket_.receive(200, true)) {
        // The RDM header is 24 bytes with its start code and so 23 without. Requiring them all
        // keeps the reads of the transaction number and response type below within the packet.
        if (opcodeOf(packet) != ARTNET_OP_RDM || packet.size() < ARTNET_RDM_HEADER + 23) continue;
        pcap_.writePacket(0x0A5F0002, 0x0A5F0001, mx::test::kArtNetPeerPort,
                          mx::test::kArtNetPeerPort, packet, 64,
                          1'800'000'000'000'000 + 1000 * uint64_t(++written_));
        // The intake comes before the transaction check, so a late answer to an earlier request
        // still reaches the records. The check decides only when to stop waiting; the byte
        // returned then is the response type, which replies carry where requests have the port ID.
        artRdmIntake(packet, engine_);
        // ArtRdm carries the RDM message without its start code.
        if (packet[ARTNET_RDM_HEADER + RDM_OFFSET_TRANSACTION_NUMBER - 1] == transaction)
          return packet[ARTNET_RDM_HEADER + RDM_OFFSET_PORT_ID - 1];
      }
    }
    return -1;
  }
  // Wraps from 255 to 0. That does no harm, as exchange() waits for one request at a time.
  uint8_t next() { return transaction_++; }
  size_t written() const { return written_; }

 private:
  ArtNetSocket& socket_;
  RdmControllerManager& engine_;
  RdmDeviceInfoManager& devices_;
  SimplePcapWriter& pcap_;
  uint8_t transaction_ = 0;
  size_t written_ = 0;
};

TEST(RdmOlaPeerTest, EveryListedPidOfTheDummyRespondersFillsOurRecordAsOlaPrintsIt) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  // Adds one moving light, one sensor responder and one network device, which gives the slot,
  // lamp, sensor and interface PIDs something to answer.
  mx::test::OlaPeerOptions options;
  options.movingLightCount = 1;
  options.sensorCount = 1;
  options.networkDeviceCount = 1;
  OlaBed testbed(options);
  auto& ours = testbed.ours;
  OlaPeer& ola = testbed.ola;

  OVConfig config;
  rdm_test::ManualProcessClock clock(1'800'000'000'000'000);
  RdmDeviceInfoManager devices;
  devices.setLocalUid(RdmUid(0x7FF0, 0x16));
  RdmControllerManager engine(devices, clock, config);
  // Filled while the answers come in and read in the comparison loop, which leaves out what was
  // NACKed.
  std::map<std::pair<RdmUid, uint16_t>, uint16_t> nacks;
  engine.dispatcher().addResponseListener([&](const RdmResponseDetails& details) {
    if (details.packet->responseType() == RESPONSE_TYPE_NACK_REASON)
      nacks[{details.packet->sourceUid(), details.packet->parameterId()}] = details.nackReason;
  });

  // The fixture of the answers, for the field poller and sender tests.
  const char* fixtureOut = std::getenv("MX_RDM_OLA_FIXTURE_OUT");
  // A path from the environment keeps the capture. Otherwise it goes to the temporary directory,
  // with the process ID in the name so that parallel runs do not write to the same file, and is
  // removed at the end.
  const std::filesystem::path pcapPath =
      fixtureOut ? std::filesystem::path(fixtureOut)
                 : std::filesystem::temp_directory_path() /
                       ("mx-rdm-ola-answers-" + std::to_string(::getpid()) + ".pcap");
  SimplePcapWriter pcap;
  ASSERT_TRUE(pcap.open(pcapPath));

  // Listed PIDs outside this set are not asked. A PID added here also needs a case in the
  // comparison switch below: once a responder lists it and does not answer with a NACK, the
  // switch's default branch fails the test.
  const std::set<uint16_t> ours_pids = {DEVICE_INFO,
                                        IDENTIFY_DEVICE,
                                        DEVICE_LABEL,
                                        DEVICE_MODEL_DESCRIPTION,
                                        MANUFACTURER_LABEL,
                                        SOFTWARE_VERSION_LABEL,
                                        BOOT_SOFTWARE_VERSION_ID,
                                        BOOT_SOFTWARE_VERSION_LABEL,
                                        PRODUCT_DETAIL_ID_LIST,
                                        FACTORY_DEFAULTS,
                                        LANGUAGE_CAPABILITIES,
                                        SUPPORTED_PARAMETERS,
                                        DMX_PERSONALITY,
                                        DMX_PERSONALITY_DESCRIPTION,
                                        DMX_START_ADDRESS,
                                        SLOT_INFO,
                                        SLOT_DESCRIPTION,
                                        DEFAULT_SLOT_VALUE,
                                        DEVICE_HOURS,
                                        LAMP_HOURS,
                                        LAMP_STRIKES,
                                        LAMP_STATE,
                                        LAMP_ON_MODE,
                                        DEVICE_POWER_CYCLES,
                                        SENSOR_DEFINITION,
                                        SENSOR_VALUE,
                                        LIST_INTERFACES,
                                        INTERFACE_LABEL,
                                        INTERFACE_HARDWARE_ADDRESS_TYPE1,
                                        IPV4_DHCP_MODE,
                                        IPV4_CURRENT_ADDRESS,
                                        IPV4_STATIC_ADDRESS,
                                        DNS_HOSTNAME};

  std::vector<RdmUid> uids;
  // Notes what was requested from each responder, in order, so the comparison can repeat the same
  // questions through ola_rdm_get after the exchange. PIDs without an index are stored with 0.
  std::map<RdmUid, std::vector<std::pair<uint16_t, uint32_t>>> asked;  // PID, index
  RdmUid movingLight;
  ours.run([&] {
    ArtNetSocket socket;
    uids = discoverUids(socket);
    OlaAnswerExchange link(socket, engine, devices, pcap);
    std::array<uint8_t, 257> buffer{};
    // Sends a GET without parameter data and notes it with index 0. The note is made before the
    // exchange, so a request that gets no answer is compared as well and shows up as a difference.
    auto get = [&](const RdmUid& uid, uint16_t pid) {
      asked[uid].push_back({pid, 0});
      return link.exchange(
          RdmHandler::writeRequest(uid, devices, buffer, link.next(), GET_COMMAND, pid));
    };
    for (const RdmUid& uid : uids) {
      // These PIDs are asked without looking at the supported list, which E1.20 does not require
      // to name the mandatory ones. The first two must succeed: the code below dereferences the
      // record and walks its counts and its list.
      ASSERT_EQ(get(uid, DEVICE_INFO), RESPONSE_TYPE_ACK);
      ASSERT_EQ(get(uid, SUPPORTED_PARAMETERS), RESPONSE_TYPE_ACK);
      get(uid, IDENTIFY_DEVICE);
      // A copy, so the later answers cannot change the list while the loops below depend on it.
      const RdmDevice first = *devices.copyRemoteDevice(uid);
      // The set removes repeated entries and makes the PIDs come in ascending order, whatever
      // order the responder listed them in.
      std::set<uint16_t> listed(first.supportedParameters.begin(), first.supportedParameters.end());
      // The LAMP_HOURS PID serves to recognise the moving light, whose UID the SETs at the end
      // need.
      if (listed.count(LAMP_HOURS)) movingLight = uid;
      // The lists first: they give the indexes of the other PIDs.
      for (uint16_t pid : {SLOT_INFO, LIST_INTERFACES})
        if (listed.count(pid)) get(uid, pid);
      // A second copy, taken once the slot and interface lists are in. The first copy was made
      // before they were asked for and would give no indexes to loop over.
      const RdmDevice lists = *devices.copyRemoteDevice(uid);
      for (uint16_t pid : listed) {
        if (!ours_pids.count(pid) || pid == SLOT_INFO || pid == LIST_INTERFACES) continue;
        // Notes the PID with its index and sends a request that is already written. The noted
        // index is the one ola_rdm_get receives later, so both sides ask for the same item.
        auto indexed = [&](uint32_t index, std::span<uint8_t> request) {
          asked[uid].push_back({pid, index});
          link.exchange(request);
        };
        switch (pid) {
          case DMX_PERSONALITY_DESCRIPTION:
            // Personalities are numbered from 1. The loop counter is an int because an 8-bit one
            // could never exceed a count of 255, and the loop would not end.
            for (int p = 1; p <= lists.personalityCount; ++p)
              indexed(p, RdmDmxPersonalityDescriptionHandler::writeGetRequest(
                             uid, uint8_t(p), devices, buffer, link.next()));
            break;
          case SLOT_DESCRIPTION:
            // The request names a slot by its offset, which need not equal its position in the
            // array.
            for (size_t i = 0; i < lists.usedSlots(); ++i)
              indexed(lists.slots[i].slotOffset,
                      RdmSlotDescriptionHandler::writeGetRequest(uid, lists.slots[i].slotOffset,
                                                                 devices, buffer, link.next()));
            break;
          case SENSOR_DEFINITION:
          case SENSOR_VALUE:
            // Sensors are numbered from 0, so a count of 1 asks for sensor 0 alone.
            for (int n = 0; n < lists.sensorCount; ++n)
              indexed(n, pid == SENSOR_DEFINITION
                             ? RdmSensorDefinitionHandler::buildGetRequest(uid, uint8_t(n), devices,
                                                                           buffer, link.next())
                             : RdmSensorValueHandler::buildGetRequest(uid, uint8_t(n), devices,
                                                                      buffer, link.next()));
            break;
          case INTERFACE_LABEL:
          case INTERFACE_HARDWARE_ADDRESS_TYPE1:
          case IPV4_DHCP_MODE:
          case IPV4_CURRENT_ADDRESS:
          case IPV4_STATIC_ADDRESS:
            for (const auto& [id, interface] : lists.interfaces) {
              // The parameter data is the 32-bit interface identifier, most significant byte
              // first: interface 1 is sent as 0, 0, 0, 1.
              uint8_t data[4];
              writeRdmUint32(data, 0, id);
              indexed(id, RdmHandler::writeRequest(uid, devices, buffer, link.next(), GET_COMMAND,
                                                   pid, data));
            }
            break;
          default:
            get(uid, pid);
        }
      }
    }
  });
  // Closed before the assertions, so the capture is complete even when one of them ends the test.
  pcap.close();
  ASSERT_EQ(uids.size(), 6u) << ola.log();
  // A default UID here means that no responder listed LAMP_HOURS, and the SETs below would have no
  // target.
  ASSERT_NE(movingLight, RdmUid()) << "the moving light lists LAMP_HOURS";

  // Counts the comparisons really made, since NACKed PIDs are skipped and would otherwise go
  // unnoticed in any number.
  size_t compared = 0;
  for (const RdmUid& uid : uids) {
    const std::string uidText = StringFunctions::rdmUidToString(uid);
    // Taken after the whole exchange, so it holds the last answer to each request. The values
    // ola_rdm_get prints are read later still, which matters for those that change with each read.
    const RdmDevice d = *devices.copyRemoteDevice(uid);
    for (const auto& [pid, index] : asked[uid]) {
      SCOPED_TRACE(uidText + " PID " + std::to_string(pid) + " index " + std::to_string(index));
      // Asks olad for the same PID on universe 1 and returns the printed text. The index is passed
      // on just for PIDs that take one.
      auto olaGet = [&](const std::string& name, bool withIndex = false) {
        return ola
            .rdmGet(1, uidText, name,
                    withIndex ? std::vector<std::string>{std::to_string(index)}
                              : std::vector<std::string>{})
            .output;
      };
      // The key has no index, so a NACK to one index leaves out all indexes of that PID for this
      // responder.
      if (nacks.count({uid, pid})) continue;  // the same NACK ola_rdm_get prints; not stored
      ++compared;
      switch (pid) {
        case DEVICE_INFO: {
          const std::string out = olaGet("device_info");
          EXPECT_EQ(olaField(out, "Protocol Major"), number(d.rdmProtocolVersion[0]));
          EXPECT_EQ(olaField(out, "Protocol Minor"), number(d.rdmProtocolVersion[1]));
          EXPECT_EQ(olaField(out, "Device Model"), number(d.deviceModelId));
          EXPECT_EQ(kProductCategories.at(olaField(out, "Product Category")), d.productCategory);
          EXPECT_EQ(olaField(out, "Software Version"), number(d.softwareVersionId));
          EXPECT_EQ(olaField(out, "DMX Footprint"), number(d.dmxFootprint));
          EXPECT_EQ(olaField(out, "Current Personality"), number(d.currentPersonality));
          EXPECT_EQ(olaField(out, "Personality Count"), number(d.personalityCount));
          EXPECT_EQ(olaField(out, "DMX Start Address"), number(d.dmxStartAddress));
          EXPECT_EQ(olaField(out, "Sub Device Count"), number(d.subDeviceCount));
          EXPECT_EQ(olaField(out, "Sensor Count"), number(d.sensorCount));
          break;
        }
        case SUPPORTED_PARAMETERS: {
          // Only lines that start with "0x" hold a PID. std::stoul stops at the first character
          // that is no hex digit, so a name printed after the number does not disturb it.
          std::vector<uint16_t> printed;
          std::istringstream lines(olaGet("supported_parameters"));
          for (std::string line; std::getline(lines, line);)
            if (trimmed(line).rfind("0x", 0) == 0)
              printed.push_back(uint16_t(std::stoul(trimmed(line), nullptr, 16)));
          // Sorted on a copy, because the record keeps the responder's order while the printed
          // list is expected in ascending order.
          std::vector<uint16_t> stored = d.supportedParameters;
          std::sort(stored.begin(), stored.end());
          EXPECT_EQ(stored, printed);
          break;
        }
        case IDENTIFY_DEVICE:
          EXPECT_EQ(olaField(olaGet("identify_device"), "Identify State"),
                    d.identify ? "true" : "false");
          break;
        case DEVICE_LABEL:
          EXPECT_EQ(rdmLabelText(d.deviceLabel), trimmed(olaGet("device_label")));
          break;
        case DEVICE_MODEL_DESCRIPTION:
          EXPECT_EQ(rdmLabelText(d.modelDescription), trimmed(olaGet("device_model_description")));
          break;
        case MANUFACTURER_LABEL:
          EXPECT_EQ(rdmLabelText(d.manufacturerLabel), trimmed(olaGet("manufacturer_label")));
          break;
        case SOFTWARE_VERSION_LABEL:
          EXPECT_EQ(rdmLabelText(d.softwareVersionLabel),
                    trimmed(olaGet("software_version_label")));
          break;
        case FACTORY_DEFAULTS:
          EXPECT_EQ(olaField(olaGet("factory_defaults"), "Using Defaults"),
                    d.factoryDefaults ? "true" : "false");
          break;
        // Only the number of entries is compared: each line that is not blank counts as one.
        case PRODUCT_DETAIL_ID_LIST: {
          std::istringstream lines(olaGet("product_detail_id_list"));
          size_t count = 0;
          for (std::string line; std::getline(lines, line);) count += !trimmed(line).empty();
          EXPECT_EQ(d.productDetailIds.size(), count);
          break;
        }
        case LANGUAGE_CAPABILITIES: {
          std::vector<std::string> stored;
          // The first letter sits in the low byte: 0x6E65 gives 0x65 'e' and then 0x6E 'n', so
          // "en".
          for (uint16_t code : d.languages) stored.push_back({char(code & 0xFF), char(code >> 8)});
          std::vector<std::string> printed;
          std::istringstream lines(olaGet("language_capabilities"));
          for (std::string line; std::getline(lines, line);)
            if (!trimmed(line).empty()) printed.push_back(trimmed(line));
          // ola_rdm_get prints the codes sorted.
          std::sort(stored.begin(), stored.end());
          EXPECT_EQ(stored, printed);
          break;
        }
        case DMX_PERSONALITY: {
          const std::string out = olaGet("dmx_personality");
          EXPECT_EQ(olaField(out, "Current Personality"), number(d.currentPersonality));
          EXPECT_EQ(olaField(out, "Personality Count"), number(d.personalityCount));
          break;
        }
        case DMX_PERSONALITY_DESCRIPTION: {
          const std::string out = olaGet("dmx_personality_description", true);
          // The requested personalities count from 1 and the record's entries from 0, so index 1
          // is found under key 0.
          const auto& entry = d.personalityDescriptions.at(uint8_t(index - 1));
          EXPECT_EQ(olaField(out, "Slots Required"), number(entry.footprint));
          EXPECT_EQ(olaField(out, "Name"), rdmLabelText(entry.description));
          break;
        }
        case SLOT_INFO: {
          std::istringstream lines(olaGet("slot_info"));
          // Counts the printed slots and is also the position in the record. The ASSERT below
          // stops the test if more slots are printed than stored, and the check after the loop
          // catches fewer.
          size_t i = 0;
          for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Slot offset ", 0) != 0) continue;
            ASSERT_LT(i, d.usedSlots());
            const std::string prefix = "Slot offset " + number(d.slots[i].slotOffset) + ": ";
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
            // Slot type 0 is a primary slot. Comparing the two conditions checks both directions:
            // "Primary" must be printed for type 0 and must be absent for other types.
            EXPECT_EQ(line.find("Primary") != std::string::npos, d.slots[i].slotType == 0) << line;
            ++i;
          }
          EXPECT_EQ(i, d.usedSlots());
          break;
        }
        case SLOT_DESCRIPTION:
          EXPECT_EQ(olaField(olaGet("slot_description", true), "Name"),
                    rdmLabelText(const_cast<RdmDevice&>(d).findSlot(uint16_t(index))->description));
          break;
        case DEFAULT_SLOT_VALUE: {
          const std::string out = olaGet("default_slot_value");
          // Two parallel lists from the same output: offsets[i] and values[i] belong to the same
          // slot. The slot is then found by its offset, so the order in the record does not
          // matter.
          const auto offsets = olaValues(out, "Slot Offset");
          const auto values = olaValues(out, "Default Slot Value");
          ASSERT_EQ(offsets.size(), d.usedSlots());
          for (size_t i = 0; i < offsets.size(); ++i) {
            RdmSlotEntry* slot =
                const_cast<RdmDevice&>(d).findSlot(uint16_t(std::stoi(offsets[i])));
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(values.at(i), number(slot->defaultValue));
          }
          break;
        }
        case DEVICE_HOURS:
          expectCounter(olaField(olaGet("device_hours"), "Hours"), d.deviceHours);
          break;
        case LAMP_HOURS:
          expectCounter(olaField(olaGet("lamp_hours"), "Hours"), d.lampHours);
          break;
        case LAMP_STRIKES:
          // Compared exactly, unlike the hour and power cycle counters, for which a read may add
          // one.
          EXPECT_EQ(olaField(olaGet("lamp_strikes"), "Strikes"), number(d.lampStrikes));
          break;
        case DEVICE_POWER_CYCLES:
          expectCounter(olaField(olaGet("device_power_cycles"), "Power Cycles"),
                        d.devicePowerCycles);
          break;
        case LAMP_STATE:
          EXPECT_EQ(kLampStates.at(olaField(olaGet("lamp_state"), "State")), d.lampState);
          break;
        case LAMP_ON_MODE:
          EXPECT_EQ(kLampOnModes.at(olaField(olaGet("lamp_on_mode"), "Mode")), d.lampOnMode);
          break;
        case SENSOR_DEFINITION: {
          const std::string out = olaGet("sensor_definition", true);
          const SensorDefinition* s = d.sensors.findValue(uint8_t(index));
          ASSERT_NE(s, nullptr);
          for (const auto& [key, value] :
               std::vector<std::pair<std::string, int16_t>>{{"Range Min", s->rangeMinimum},
                                                            {"Range Max", s->rangeMaximum},
                                                            {"Normal Min", s->normalMinimum},
                                                            {"Normal Max", s->normalMaximum}}) {
            const std::string printed = olaField(out, key);
            // Where ola_rdm_get prints "Undefined" in place of a limit, there is no number to
            // compare and the limit is left out.
            if (printed != "Undefined") {
              EXPECT_EQ(printed, number(value)) << key;
            }
          }
          // Bit 0 of the support mask goes with "Recorded Value" and bit 1 with "Lowest/Highest".
          // A mask of 3 must print both texts, a mask of 1 just the first.
          const std::string support = olaField(out, "Supports Recording");
          EXPECT_EQ(support.find("Recorded Value") != std::string::npos,
                    bool(s->recordedValueSupport & 1));
          EXPECT_EQ(support.find("Lowest/Highest") != std::string::npos,
                    bool(s->recordedValueSupport & 2));
          EXPECT_EQ(olaField(out, "Name"), std::string(s->description.data()));
          break;
        }
        case SENSOR_VALUE: {
          // The dummy sensors give a new reading on every read: the number and the order of
          // the values are what both reads share.
          const std::string out = olaGet("sensor_value", true);
          EXPECT_EQ(olaField(out, "Sensor Number"), number(index));
          const SensorDefinition* s = d.sensors.findValue(uint8_t(index));
          ASSERT_NE(s, nullptr);
          // The lowest and highest values enclose the present one in any reading. Values mixed up
          // while decoding would break this order, even though the numbers themselves cannot be
          // compared.
          EXPECT_LE(s->lowestValue, s->presentValue);
          EXPECT_LE(s->presentValue, s->highestValue);
          break;
        }
        case LIST_INTERFACES: {
          // Identifiers are compared as texts and in order, so the record has to walk its
          // interfaces in the order ola_rdm_get prints them.
          const auto ids = olaValues(olaGet("list_interfaces"), "Interface Identifier");
          std::vector<std::string> stored;
          for (const auto& [id, interface] : d.interfaces) stored.push_back(number(id));
          EXPECT_EQ(stored, ids);
          break;
        }
        case INTERFACE_LABEL:
          // strnlen stops at 32 characters, so a label that fills its whole array without a
          // closing zero is not read beyond its end.
          EXPECT_EQ(olaField(olaGet("interface_label", true), "Interface Label"),
                    std::string(d.interfaces.findValue(index)->label.data(),
                                strnlen(d.interfaces.findValue(index)->label.data(), 32)));
          break;
        case INTERFACE_HARDWARE_ADDRESS_TYPE1: {
          const auto& mac = d.interfaces.findValue(index)->macAddress;
          // Six byte pairs and five colons take 17 characters plus the closing zero, so 24 is
          // enough.
          char text[24];
          std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                        mac[3], mac[4], mac[5]);
          EXPECT_EQ(olaField(olaGet("interface_hardware_address_type1", true), "Hardware Address"),
                    text);
          break;
        }
        case IPV4_CURRENT_ADDRESS: {
          const std::string out = olaGet("ipv4_current_address", true);
          const E137_2::Interface& i = *d.interfaces.findValue(index);
          EXPECT_EQ(olaField(out, "IPV4 Address"), ipv4(i.ipv4Address));
          EXPECT_EQ(olaField(out, "Netmask"), number(i.prefixLength));
          EXPECT_EQ(kDhcpStatus.at(olaField(out, "DHCP Status")), i.dhcp);
          break;
        }
        case DNS_HOSTNAME:
          // As with the interface label, the length is bounded, here at the 63 characters a host
          // name may have.
          EXPECT_EQ(olaField(olaGet("dns_hostname"), "DNS Hostname"),
                    std::string(d.dnsHostName.data(), strnlen(d.dnsHostName.data(), 63)));
          break;
        default:
          ADD_FAILURE() << "no comparison for this PID";
      }
    }
  }
  // Guards against a run that passes because most PIDs were skipped as NACKed or never listed.
  EXPECT_GE(compared, 60u);

  // SETs written by our writers take effect on the moving light.
  const std::string label = "Marlix bench";
  ours.run([&] {
    ArtNetSocket socket;
    // This writer is not opened, so the answers to the SETs stay out of the capture, which is
    // already closed.
    SimplePcapWriter none;
    OlaAnswerExchange link(socket, engine, devices, none);
    std::array<uint8_t, 257> buffer{};
    // The start address is a 16-bit value with its high byte first, so 0x00, 42 is address 42.
    const uint8_t address[] = {0x00, 42};
    const uint8_t on[] = {1};
    // Covers just the characters of the label, without a closing zero. The span points into label,
    // which has to live until the requests are written.
    const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(label.data()),
                                        label.size());
    EXPECT_EQ(link.exchange(RdmPersonalityHandler::writeSetRequest(movingLight, 2, devices, buffer,
                                                                   link.next())),
              RESPONSE_TYPE_ACK);
    for (const auto& [pid, data] : std::vector<std::pair<uint16_t, std::span<const uint8_t>>>{
             {DMX_START_ADDRESS, address}, {IDENTIFY_DEVICE, on}, {DEVICE_LABEL, text}}) {
      EXPECT_EQ(link.exchange(RdmHandler::writeRequest(movingLight, devices, buffer, link.next(),
                                                       SET_COMMAND, pid, data)),
                RESPONSE_TYPE_ACK)
          << pid;
    }
  });
  const std::string light = StringFunctions::rdmUidToString(movingLight);
  // Read back through ola_rdm_get instead of our record, so the checks show the responder's own
  // state after the SETs and not just what we sent.
  EXPECT_EQ(olaField(ola.rdmGet(1, light, "dmx_personality").output, "Current Personality"), "2");
  EXPECT_EQ(olaValue(ola.rdmGet(1, light, "dmx_start_address").output, true), "42");
  EXPECT_EQ(olaField(ola.rdmGet(1, light, "identify_device").output, "Identify State"), "true");
  EXPECT_EQ(trimmed(ola.rdmGet(1, light, "device_label").output), label);
  if (!fixtureOut) std::filesystem::remove(pcapPath);
}

}  // namespace
