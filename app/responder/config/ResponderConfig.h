#pragma once

// The whole configuration of one simulated device: a plain value record of nested value
// records, built by `defaults` and then filled and checked by `loadJson` from one JSON object
// (in the demo, a scene device's "responderConfig"). Everything else reads it; nothing here
// locks, and the record has no references to other objects.
//
// Readers that end a load write exactly one message, ended by a line feed, to the error
// stream they are given and return nothing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FtcResponderState.h"
#include "OVLogging.h"
#include "RdmUid.h"

struct ResponderConfig {
  enum class RdmUidMode : uint8_t { Absolute = 0, Dynamic = 1, Persistent = 2 };
  enum class SensorSimulationType : uint8_t {
    None = 0,
    Constant = 1,
    Series = 2,
    Sine = 3,
    Tangent = 4,
    Sawtooth = 5,
  };
  enum class WireCollisionPolicy : uint8_t { DiscardNew = 0, QueueNew = 1, CorruptCurrent = 2 };

  // The file-transfer responder refuses larger uploads; matches its own default limit.
  static constexpr uint32_t kDefaultUploadMaxBytes = 16u * 1024 * 1024;
  // One ArtPollReply set carries at most eight port groups, one per configured port.
  static constexpr size_t kMaxArtNetPorts = 8;

  struct Web {
    bool enabled = false;
    bool failureInjectionEnabled = false;
    // Loopback unless configured: the page can change the device and has no login.
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 8080;
  };

  struct NetworkInterface {
    std::string name;
    std::string ip;  // empty: no address is fixed
  };

  struct RdmPersonality {
    uint16_t dmxFootprint = 0;
    std::string label;
    friend bool operator==(const RdmPersonality&, const RdmPersonality&) = default;
  };

  struct SeriesPoint {
    uint32_t timeMs = 0;
    int16_t value = 0;
    friend bool operator==(const SeriesPoint&, const SeriesPoint&) = default;
  };

  struct SensorSimulation {
    SensorSimulationType type = SensorSimulationType::None;
    int16_t value = 0;
    double offset = 0;
    double amplitude = 0;
    uint32_t periodMs = 1000;
    double phaseDegrees = 0;
    std::vector<SeriesPoint> points;  // ascending time, no two equal
    bool repeat = true;
    bool linearInterpolation = true;  // false: STEP
  };

  struct Sensor {
    uint8_t number = 0;
    uint8_t type = 0;  // TEMPERATURE
    uint8_t unit = 1;  // CENTIGRADE
    uint8_t prefix = 0;
    int16_t rangeMinimum = -100;
    int16_t rangeMaximum = 200;
    int16_t normalMinimum = 0;
    int16_t normalMaximum = 80;
    uint8_t recordedValueSupport = 3;
    std::string description = "Sensor";  // at most 32 bytes
    int16_t presentValue = 0;
    int16_t lowestDetectedValue = 0;
    int16_t highestDetectedValue = 0;
    int16_t recordedValue = 0;
    SensorSimulation simulation;
  };

  struct RdmDevice {
    RdmUid uid{0x7FF0, 0x10000001};
    uint16_t modelId = 1;
    uint16_t productCategory = 0;
    uint32_t softwareVersionId = 1;
    std::string manufacturerLabel = "Orvane";
    std::string deviceLabel = "Tamsel";
    std::string modelDescription = "Tamsel";
    std::string softwareVersionLabel = "1.0.0";
    uint16_t dmxFootprint = 0;
    uint16_t dmxStartAddress = 1;
    uint8_t personalityCount = 1;
    uint8_t currentPersonality = 1;  // 1-based
    std::vector<RdmPersonality> personalities;
    uint8_t identifyState = 0;
    std::vector<uint16_t> productDetailIds;
    std::vector<Sensor> sensors;
    std::vector<std::string> disabledPids;  // upper-case PID names, sorted, unique
    // A downstream entry gave its own disabled_pids; without it the device follows the
    // default list when that changes at run time.
    bool hasOwnDisabledPids = false;
  };

  struct ArtNetPort {
    uint8_t universe = 0;
    std::string direction = "output";
    std::vector<RdmDevice> rdmDevices;  // the fixtures on this port's line
  };

  struct ArtNetDevice {
    uint16_t estaManufacturerId = 0x7FF0;
    uint16_t oemCode = 0x7A51;
    uint16_t firmwareVersion = 1;
    uint8_t net = 0;
    uint8_t subnet = 0;
    std::string shortName = "Tamsel";
    std::string longName = "Tamsel - Art-Net/LLRP/RDM Responder";
    uint8_t acnOutputPriority = 100;
    std::vector<ArtNetPort> ports{ArtNetPort{}};  // never empty after loading
  };

  struct QueuedMessageDelay {
    uint16_t pid = 0;  // never QUEUED_MESSAGE
    uint32_t delayMs = 0;
  };

  struct FileTransferFile {
    uint8_t fileId = 1;
    std::string path = "software-update.bin";  // relative to the file-transfer directory
    std::string description = "Software update";
    std::string suffix = "bin";
    bool writable = true;
    bool runSoftwareUpdateOnCommit = true;
    std::optional<uint32_t> capabilities;
    bool downloadAvailable = true;
    bool uploadCompatible = true;
    bool validationAccept = true;
    bool commitAccept = true;
    bool writeProtected = false;
    bool downloadKeyRequired = false;
    std::string downloadKey;  // at most 16 bytes
    bool corruptFirstDownloadPacket = false;
  };

  struct FileTransfer {
    std::string directory;
    // The eight values the responder announces, in the RDM record's own form.
    FtcTiming timing;
    uint32_t uploadMaxBytes = kDefaultUploadMaxBytes;
    std::vector<FileTransferFile> files{FileTransferFile{}};
  };

  struct Llrp {
    // E1.33's component type of an LLRP target that is no RDMnet component; 0 would claim an
    // RPT device.
    static constexpr uint8_t kNonRdmnetComponent = 0xFF;
    uint8_t componentType = kNonRdmnetComponent;
    std::string cid;  // parsed into llrpCid
  };

  struct Tolvex {
    bool enabled = false;
    std::string bindAddress = "0.0.0.0";
    uint16_t httpPort = 80;
    std::string deviceName;
    std::string deviceType;
    uint16_t deviceId = 1;
    std::string firmwareVersion;
    std::string webVersion;
    std::string bootVersion;
  };

  struct Signet {
    bool enabled = false;
    bool openSecurity = false;
    std::string scope = "local";
    uint16_t manufacturerCode = 0x7FF0;
    uint16_t productVariantId = 1;
    std::string tuidHex;
    std::string k0Hex;
    std::string managerGlobalKeyHex;
    std::string managerLocalKeyHex;
    std::string senderKeyHex;
    std::string citizenKeyHex;
    uint32_t firmwareVersionId = 1;
    std::string firmwareVersion;
    uint8_t protocolVersion = 1;
    std::string deviceLabel;
    std::string modelName;
    uint16_t endpointUniverse = 0;
    std::string endpointLabel;
    std::string sessionStatePath;
    std::string credentialStorePath;
  };

  struct Wire {
    bool enabled = false;
    uint32_t baud = 250000;
    uint32_t bitsPerSlot = 11;
    uint32_t breakMicros = 176;
    uint32_t markAfterBreakMicros = 12;
    uint32_t responderTurnaroundMicros = 176;
    uint32_t queueLimit = 16;
    WireCollisionPolicy collisionPolicy = WireCollisionPolicy::DiscardNew;
  };

  std::string configPath;
  uint32_t tickIntervalMs = 1;
  OVLogging::LogLevel logLevel = 2;
  bool artNetEnabled = true;
  bool artNetRdmFilterEnabled = false;
  bool llrpEnabled = true;
  bool llrpResponderEnabled = false;
  bool rdmEnabled = true;
  Web web;
  NetworkInterface networkInterface;
  ArtNetDevice artNet;
  RdmDevice rdmDevice;
  std::vector<std::string> defaultDisabledPids;
  std::vector<QueuedMessageDelay> queuedMessageDelays;
  FileTransfer fileTransfer;
  RdmUidMode rdmUidMode = RdmUidMode::Absolute;
  Llrp llrp;
  Tolvex tolvex;
  Signet signet;
  std::string ipRequestFilePath = "/opt/orvane/ip";
  std::string factoryResetScriptPath = "/opt/orvane/scripts/factory_reset.sh";
  std::string shutdownScriptPath = "/opt/orvane/scripts/shutdown.sh";
  std::string softwareUpdateScriptPath = "/opt/orvane/scripts/software_update.sh";
  std::string softwareExtractionPath = "/opt/orvane/update";
  bool applyIpToLink = false;
  // A Tolvex upload is stored and reported done without any script (the demo sets it).
  bool demoAcceptUploads = false;
  Wire wire;
  std::array<uint8_t, 16> llrpCid{};
  // The TUID was derived from the main RDM UID and follows it when the UID mode changes it.
  bool tuidFromRdmUid = false;
  bool rdmUidsResolved = false;

  ResponderConfig() = default;
  ResponderConfig(ResponderConfig&&) = default;
  ResponderConfig& operator=(ResponderConfig&&) = default;
  // Moved as a whole, never copied.
  ResponderConfig(const ResponderConfig&) = delete;
  ResponderConfig& operator=(const ResponderConfig&) = delete;

  // Every default; the main device has no personality entries yet, the file-transfer
  // directory is empty and llrpCid is all zero.
  static ResponderConfig defaults();

  // The defaults overwritten from `json`, filled and checked. Nothing on failure, with one
  // message on `errors`; bad input never throws. A root that is not an object gives the
  // defaults. `configPath` is kept as the record's path and is the base of the default
  // Sig-Net file paths; it is never opened here.
  static std::optional<ResponderConfig> loadJson(const nlohmann::json& json,
                                                 const std::string& configPath,
                                                 std::ostream& errors);

  // Readers of the RDM parts, for the main device's keys and every downstream entry.
  static std::optional<std::vector<std::string>> parseDisabledPids(const nlohmann::json& value,
                                                                   std::ostream& errors);
  static std::optional<std::vector<RdmPersonality>> parsePersonalities(const nlohmann::json& value,
                                                                       uint8_t personalityCount,
                                                                       std::ostream& errors);
  static std::vector<RdmPersonality> defaultPersonalities(uint8_t count, uint16_t footprint);
  static std::optional<std::vector<uint16_t>> parseProductDetails(const nlohmann::json& value,
                                                                  std::ostream& errors);
  static std::optional<std::vector<Sensor>> parseSensors(const nlohmann::json& value,
                                                         std::ostream& errors);
  static std::optional<SensorSimulation> parseSensorSimulation(const nlohmann::json& entry,
                                                               const Sensor& sensor,
                                                               std::ostream& errors);
  // Nothing, and no message, for an entry that is not an object.
  static std::optional<RdmDevice> parseRdmDeviceEntry(const nlohmann::json& entry,
                                                      const RdmDevice& base, std::ostream& errors);
  static std::optional<FileTransfer> parseFileTransfer(const nlohmann::json& value,
                                                       const FileTransfer& base,
                                                       std::ostream& errors);

  // Fixes the RDM UIDs once by `rdmUidMode` for the selected link's address (first octet in
  // the high byte), with the installation identity in the responder state folder.
  bool resolveRdmUids(uint32_t interfaceAddress, std::ostream& errors);
  bool applyRdmUidMode(uint32_t interfaceAddress, const std::filesystem::path& identityPath,
                       std::ostream& errors);
};
