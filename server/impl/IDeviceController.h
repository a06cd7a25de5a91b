/*
 * Declares the abstract interface through which a caller finds a device, sends it commands and
 * watches firmware updates. The usual path starts with a device id, turns it into a ResolvedDevice
 * and hands that to a changing operation, which returns a CommandResult. Update progress is read
 * apart from that, as session snapshots or through a change callback. Demand for Tolvex endpoints
 * is raised and dropped by device id, without a resolved device. No state lives here, so locking
 * and storage are left to the implementation.
 */
#pragma once

// The one way the API layer acts on a single device. Every changing operation answers at once
// with the request id its commands are tracked under, or with one error; the outcome arrives
// later through the tracker. Operations are called from API threads, `tick` from the tick
// thread. The order of the operations is the order the runtime's stand-by proxy forwards them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandResult.h"
#include "FirmwareUpdateSessionSnapshot.h"
#include "IPv4.h"
#include "QuietUpdateSessionStatus.h"
#include "ResolvedDevice.h"
#include "TolvexEndpoint.h"
#include "UpdateTolvexProperty.h"

class IDeviceActivityLogger;
// Only declared here. The name is enough to declare listPropertyUpdates, but code that calls it
// must include the full definition.
struct PropertyUpdateRecord;
namespace mx::core {
// An incomplete type is enough for the shared_ptr below, which can be copied and released without
// it. Code that creates the file or reads it needs the definition.
struct TolvexUploadFile;
}

// Apart from the destructor the member functions are pure virtual, so an added or changed
// operation must be followed by each concrete implementation before it can be instantiated again.
class IDeviceController {
 public:
  // Empty: the submitter generates one.
  using RequestId = std::optional<std::string>;
  using UploadFile = std::shared_ptr<const mx::core::TolvexUploadFile>;
  using Bytes = std::vector<uint8_t>;

  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~IDeviceController() = default;

  // Runs on a different thread from the operations, so an implementation has to guard whatever
  // state both of them touch.
  virtual void tick() = 0;
  // The changing operations take this result instead of an id, so one lookup can serve several
  // commands and its outcome can be checked before anything is sent.
  virtual ResolvedDevice resolveDevice(const std::string& deviceId) = 0;
  // Resolution that re-creates a missing Tolvex client of a Tolvex node.
  virtual ResolvedDevice ensureTolvexTransport(const std::string& deviceId) = 0;
  // Returned by value: the snapshot does not follow later progress. Ask again, or use the changed
  // callback to learn when asking is worthwhile.
  virtual mx::impl::FirmwareUpdateSessionSnapshot getFirmwareUpdateSession(
      const std::string& deviceId) = 0;
  // Takes no device id, unlike the session query above: the answer describes the controller's
  // quiet session as a whole.
  virtual mx::impl::QuietUpdateSessionStatus getQuietUpdateSession() = 0;
  virtual std::vector<PropertyUpdateRecord> listPropertyUpdates() = 0;
  // Addressed by session key, not by device id. The answer is a plain bool, so there is no request
  // id to follow afterwards.
  virtual bool abortFirmwareUpdateSession(const std::string& sessionKey) = 0;
  // Whatever the callback captures must stay alive for as long as it is installed. An owner that
  // goes away first calls clearFirmwareUpdateSessionChangedCallback.
  virtual void setFirmwareUpdateSessionChangedCallback(
      std::function<void(const std::string&)> callback) = 0;
  virtual void clearFirmwareUpdateSessionChangedCallback() = 0;
  virtual bool isTolvexEnabled() = 0;
  // True while a quiet firmware-update session pauses all outgoing device traffic.
  virtual bool isCommunicationPaused() = 0;
  // May be null.
  virtual IDeviceActivityLogger* activityLogger() = 0;

  virtual CommandResult setLongName(const ResolvedDevice& device, const std::string& name,
                                    const RequestId& requestId) = 0;
  // Takes no RequestId, like the other port setters below: the caller cannot choose the id and
  // reads it from the CommandResult.
  virtual CommandResult setPortName(const ResolvedDevice& device, uint16_t port,
                                    const std::string& name) = 0;
  virtual CommandResult setPortUniverse(const ResolvedDevice& device, uint16_t port,
                                        uint16_t universe) = 0;
  virtual CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t port,
                                        bool useSacn) = 0;
  // The three values are optional, so a call can carry a name alone, or name, universe and
  // protocol together. The combined call yields one request id, where the three separate setters
  // above would yield three.
  virtual CommandResult setArtNetPort(const ResolvedDevice& device, uint16_t port,
                                      const std::optional<std::string>& name,
                                      std::optional<uint16_t> universe,
                                      std::optional<bool> useSacn) = 0;
  // An absent gateway is distinct from a gateway of all zeros, so pass nullopt when none was
  // given. The ArtNet and Llrp variants below take the same arguments and name their transport.
  virtual CommandResult setIpAndSubnet(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                                       std::optional<IPv4> gateway) = 0;
  // The device may answer on another address once it has a lease, so resolve it again before the
  // next operation.
  virtual CommandResult enableDhcp(const ResolvedDevice& device) = 0;
  virtual CommandResult setIpAndSubnetArtNet(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                                             std::optional<IPv4> gateway) = 0;
  virtual CommandResult enableDhcpArtNet(const ResolvedDevice& device) = 0;
  virtual CommandResult setIpAndSubnetLlrp(const ResolvedDevice& device, IPv4 address, IPv4 mask,
                                           std::optional<IPv4> gateway) = 0;
  virtual CommandResult enableDhcpLlrp(const ResolvedDevice& device) = 0;
  // The state is a raw byte, not a bool. RDM's identify parameter uses 0 for off and 1 for on.
  virtual CommandResult identify(const ResolvedDevice& device, uint8_t state,
                                 const RequestId& requestId) = 0;
  virtual CommandResult setDeviceName(const ResolvedDevice& device, const std::string& name,
                                      const RequestId& requestId) = 0;
  virtual CommandResult setDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                       const RequestId& requestId) = 0;
  // DMX512 slots are numbered from 1 to 512. The type also admits 0 and 513, so the range has to
  // be checked on one side of this call.
  virtual CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) = 0;
  // RDM numbers personalities from 1, so 0 does not name one.
  virtual CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) = 0;
  // `kind` is the E1.20 RESET_DEVICE value: 0x01 warm, 0xFF cold.
  virtual CommandResult resetDevice(const ResolvedDevice& device, uint8_t kind,
                                    const RequestId& requestId) = 0;

  // From here on many operations take the generated API models directly, so a change to the API
  // schema reaches this interface and its implementations.
  virtual CommandResult setSettings(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexDeviceSettingsUpdate& settings,
      const RequestId& requestId) = 0;
  // The whole list is one operation: three entries give one request id to track, not three.
  virtual CommandResult setDmxPorts(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexDmxPortUpdate>& ports) = 0;
  virtual CommandResult setDmxInputs(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexDmxInputUpdate>& inputs) = 0;
  virtual CommandResult setDmxMerge(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexDmxMergeUpdate& merge) = 0;
  virtual CommandResult setIpConfig(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexIpConfigUpdate& config) = 0;
  virtual CommandResult setNetworkPorts(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexNetworkPort>& ports) = 0;
  virtual CommandResult setNetworkQoS(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexNetworkQoS& qos) = 0;
  virtual CommandResult setNetworkVlan(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexNetworkVlan& vlan) = 0;
  virtual CommandResult setNetworkIgmp(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexNetworkIgmp& igmp) = 0;
  virtual CommandResult setCueOption(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexCueOption& option) = 0;
  // A successful answer means that the command was accepted, not that the device is back up. The
  // same holds for factoryResetDevice.
  virtual CommandResult rebootDevice(const ResolvedDevice& device, const RequestId& requestId) = 0;
  virtual CommandResult factoryResetDevice(const ResolvedDevice& device,
                                           const RequestId& requestId) = 0;
  virtual CommandResult saveCueSettings(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexCueSettings& settings) = 0;
  virtual CommandResult runCue(const ResolvedDevice& device,
                               const org::openapitools::server::model::TolvexRunCue& cue) = 0;
  virtual CommandResult saveCue(const ResolvedDevice& device,
                                const org::openapitools::server::model::TolvexSaveCue& cue) = 0;
  virtual CommandResult loadUserPreset(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexLoadUserPreset& preset) = 0;
  virtual CommandResult loadFactoryPreset(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexLoadFactoryPreset& preset) = 0;
  virtual CommandResult saveUserPreset(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexSaveUserPreset& preset) = 0;
  virtual CommandResult setRemoteInputs(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexRemoteInputUpdate>& inputs) = 0;
  virtual CommandResult setRemoteInputSettings(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexRemoteInputSettingsUpdate& settings) = 0;
  virtual CommandResult setOutputPorts(
      const ResolvedDevice& device,
      const std::vector<org::openapitools::server::model::TolvexOutputPortUpdate>& ports) = 0;
  virtual CommandResult setEmergencyCue(
      const ResolvedDevice& device,
      const org::openapitools::server::model::TolvexEmergencyCueUpdate& cue) = 0;
  virtual CommandResult testEmergencyCue(const ResolvedDevice& device) = 0;

  // The image is only borrowed, and the operation answers before the upload has ended. An
  // implementation that reads the bytes after returning needs its own copy.
  virtual CommandResult uploadFirmwareData(const ResolvedDevice& device, const Bytes& image,
                                           const std::string& fileName) = 0;
  virtual CommandResult uploadWebInterfaceData(const ResolvedDevice& device, const Bytes& image,
                                               const std::string& fileName) = 0;
  // Shares ownership of the file, so the upload can keep it alive after the caller has let go,
  // without copying it. The contents are const because both sides may hold them.
  virtual CommandResult uploadFirmwareFile(const ResolvedDevice& device, UploadFile file) = 0;
  virtual CommandResult uploadFirmwareDataQuiet(const ResolvedDevice& device, const Bytes& image,
                                                const std::string& fileName) = 0;
  virtual CommandResult uploadWebInterfaceFile(const ResolvedDevice& device, UploadFile file) = 0;
  virtual CommandResult uploadWebInterfaceDataQuiet(
      const ResolvedDevice& device, const Bytes& image, const std::string& fileName,
      const std::optional<std::string>& sessionKey) = 0;
  // Both images share one type and both names another, so swapped arguments still compile. Keep
  // each image next to its own name: firmware first, then web interface.
  virtual CommandResult uploadFirmwareAndWebInterface(
      const ResolvedDevice& device, const Bytes& firmware, const std::string& firmwareFileName,
      const Bytes& webInterface, const std::string& webFileName,
      const std::optional<std::string>& sessionKey) = 0;

  // Takes a device id, so no prior resolveDevice is needed. The bool reports on the request
  // itself; endpoint data does not come back through this call.
  virtual bool requestTolvexEndpoints(const std::string& deviceId,
                                      const std::vector<tolvex::TolvexEndpoint>& endpoints,
                                      tolvex::EndpointDemandPriority priority) = 0;
  // Takes the same three arguments as the request, so a caller keeps the device, endpoints and
  // priority it asked with in order to give them back.
  virtual void releaseTolvexEndpoints(const std::string& deviceId,
                                      const std::vector<tolvex::TolvexEndpoint>& endpoints,
                                      tolvex::EndpointDemandPriority priority) = 0;
};
