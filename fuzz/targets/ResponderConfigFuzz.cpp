// The demo responder's configuration: any JSON document through the loader, then the dynamic
// UID mode and the copy into an RDM record over what it accepted.

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "ApplyRdmDeviceConfig.h"
#include "FileTransferConfig.h"
#include "FuzzSupport.h"
#include "RdmDeviceInfoManager.h"
#include "RdmUidModes.h"
#include "ResponderConfig.h"

namespace {

bool endsWithOneMessage(const std::string& text) { return !text.empty() && text.back() == '\n'; }

// Run for the root device and for each device behind a port, so both kinds must meet the same
// limits.
void checkDevice(const ResponderConfig::RdmDevice& device) {
  MX_FUZZ_CHECK(isValidRdmUid(device.uid));
  MX_FUZZ_CHECK(device.personalityCount >= 1);
  // Personalities are numbered from 1: with a count of 3, the values 1 to 3 pass and 0 fails.
  MX_FUZZ_CHECK(device.currentPersonality >= 1 &&
                device.currentPersonality <= device.personalityCount);
  MX_FUZZ_CHECK(device.personalities.size() == device.personalityCount);
  MX_FUZZ_CHECK(device.productDetailIds.size() <= 115);
  MX_FUZZ_CHECK(device.sensors.size() <= 32);
  std::set<uint8_t> numbers;
  for (const ResponderConfig::Sensor& sensor : device.sensors) {
    // insert reports false in second for a number already in the set, so two sensors of one device
    // can't share a number.
    MX_FUZZ_CHECK(numbers.insert(sensor.number).second);
    MX_FUZZ_CHECK(sensor.rangeMinimum <= sensor.rangeMaximum);
    MX_FUZZ_CHECK(sensor.description.size() <= 32);
    const auto& points = sensor.simulation.points;
    // Starting at 1 compares each point with the one before it and lets empty and one-point lists
    // pass. Times must rise strictly: 0, 100, 100 fails at i = 2.
    for (size_t i = 1; i < points.size(); ++i)
      MX_FUZZ_CHECK(points[i - 1].timeMs < points[i].timeMs);
  }
  // Order is all that is asked here; equal neighbours pass.
  MX_FUZZ_CHECK(std::is_sorted(device.disabledPids.begin(), device.disabledPids.end()));
}

void checkAccepted(const ResponderConfig& config) {
  MX_FUZZ_CHECK(!config.artNet.ports.empty());
  MX_FUZZ_CHECK(config.artNet.ports.size() <= ResponderConfig::kMaxArtNetPorts);
  // Seeded with the root device's UID, so a port device that repeats it fails just as one that
  // repeats a device on another port.
  std::set<RdmUid> uids{config.rdmDevice.uid};
  checkDevice(config.rdmDevice);
  for (const auto& port : config.artNet.ports) {
    for (const auto& device : port.rdmDevices) {
      checkDevice(device);
      MX_FUZZ_CHECK(uids.insert(device.uid).second);
    }
  }
  const ResponderConfig::FileTransfer& block = config.fileTransfer;
  MX_FUZZ_CHECK(!block.files.empty());
  MX_FUZZ_CHECK(block.uploadMaxBytes > 0);
  MX_FUZZ_CHECK(block.timing.uploadBlockSize >= 1 && block.timing.uploadBlockSize <= 224);
  MX_FUZZ_CHECK(block.timing.downloadBlockSize >= 1 && block.timing.downloadBlockSize <= 223);
  MX_FUZZ_CHECK(block.timing.initialDelayMs <= 4194304);
  std::set<uint8_t> fileIds;
  for (const auto& file : block.files) {
    // 0 and 255 are both refused as file ids, and the set below keeps the rest unique within the
    // configuration.
    MX_FUZZ_CHECK(file.fileId >= 1 && file.fileId <= 254);
    MX_FUZZ_CHECK(fileIds.insert(file.fileId).second);
    MX_FUZZ_CHECK(isContainedRelativePath(file.path));
    MX_FUZZ_CHECK(file.downloadKey.size() <= 16);
  }
  MX_FUZZ_CHECK(config.web.port >= 1 && config.tolvex.httpPort >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value,
  // which ends the run before the loader sees it.
  const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;

  std::ostringstream errors;
  std::optional<ResponderConfig> config =
      ResponderConfig::loadJson(document, "fuzz/device", errors);
  if (!config) {
    MX_FUZZ_CHECK(endsWithOneMessage(errors.str()));
    return 0;
  }
  // An accepted document must leave the stream empty, so a message always goes with a refusal.
  MX_FUZZ_CHECK(errors.str().empty());
  checkAccepted(*config);

  // The dynamic mode reads no file; on success every UID is still valid and unique.
  config->rdmUidMode = ResponderConfig::RdmUidMode::Dynamic;
  // A stream of its own keeps this step's messages apart from the loader's.
  std::ostringstream modeErrors;
  if (config->applyRdmUidMode(0x0A000005, "/nonexistent/identity.json", modeErrors)) {
    MX_FUZZ_CHECK(modeErrors.str().empty());
    // Twelve hex digits stand for six bytes.
    MX_FUZZ_CHECK(config->signet.tuidHex.size() == 12);
  } else {
    MX_FUZZ_CHECK(endsWithOneMessage(modeErrors.str()));
  }

  // Reached whether the mode call succeeded or not, so the copy must also cope with the
  // configuration a refused call leaves behind.
  RdmDeviceInfoManager devices;
  applyRdmDeviceConfig(devices, config->rdmDevice);
  const RdmDevice record = devices.copyLocalDevice();
  MX_FUZZ_CHECK(record.sensors.size() == config->rdmDevice.sensors.size());
  // The last element must be the terminator, so reading the label as a C string stops inside its
  // storage.
  MX_FUZZ_CHECK(record.deviceLabel.back() == '\0');
  return 0;
}
