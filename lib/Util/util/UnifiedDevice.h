#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "DeviceInfoBase.h"
#include "StaticMultimap.h"
#include "UnifiedDeviceId.h"

class UnifiedDeviceManager;

// One device as every protocol that knows it sees it: its identity, one device-info record
// per protocol (owned by that protocol's device table), its ports and, through them, the
// devices behind it. Stored devices live in UnifiedDeviceManager; callers that change one
// hold the manager's lock (UnifiedDeviceManager::withLock).
class UnifiedDevice {
 public:
  // This numbering is the model's own; IProtocolManager::protocolIndex numbers engines
  // differently (UnifiedDeviceManager::protocolForIndex maps it).
  enum class Protocol : uint8_t {
    UNKNOWN = 0,
    RDM = 1,
    ARTNET = 2,
    SACN = 3,
    LLRP = 4,
    RDMNET = 5,
    DMX = 6,
    TOLVEX = 7,
    SIGNET = 8,
    COUNT = 9,  // the number of real values, never stored
  };

  // One port of a device and the device it leads to.
  class PortInformation {
   public:
    PortInformation() = default;
    PortInformation(std::string name, bool isOutput, Protocol protocol, uint16_t universe,
                    const UnifiedDeviceId& target = {}, UnifiedDeviceManager* manager = nullptr,
                    UnifiedDevice* owner = nullptr, UnifiedDevice* targetDevice = nullptr);

    // The setters log a change and store it; an equal value changes and logs nothing.
    void setName(const std::string& name);
    void setIsOutput(bool isOutput);
    void setProtocol(Protocol protocol);
    void setUniverse(uint16_t universe);
    // Logs (also an equal identity) and stores; the target device pointer is kept.
    void setTarget(const UnifiedDeviceId& target);
    // Points the port at a device (null: nowhere); refuses the port's own device.
    void setTargetDevice(UnifiedDevice* device);
    void setManager(UnifiedDeviceManager* manager) { manager_ = manager; }
    void setOwner(UnifiedDevice* owner) { owner_ = owner; }

    const std::string& getName() const { return name_; }
    bool isOutput() const { return isOutput_; }
    Protocol getProtocol() const { return protocol_; }
    uint16_t getUniverse() const { return universe_; }
    const UnifiedDeviceId& getTarget() const { return target_; }
    UnifiedDeviceManager* getManager() const { return manager_; }
    UnifiedDevice* getOwner() const { return owner_; }
    // The pointer set directly, without resolving by UUID.
    UnifiedDevice* getDirectTargetDevice() const { return targetDevice_; }
    // The direct target device, else the manager's device with the target's UUID, else null.
    UnifiedDevice* getTargetDevice() const;
    bool hasTargetDevice() const;
    // Leads nowhere: the next addPort at its port number refills it.
    bool isEmpty() const { return !hasTargetDevice(); }

   private:
    friend class UnifiedDevice;
    friend class UnifiedDeviceManager;

    std::string name_;
    bool isOutput_ = false;
    Protocol protocol_ = Protocol::UNKNOWN;
    uint16_t universe_ = 0;
    UnifiedDeviceId target_;
    UnifiedDeviceManager* manager_ = nullptr;
    UnifiedDevice* owner_ = nullptr;
    UnifiedDevice* targetDevice_ = nullptr;
  };

  using DeviceInfoMap = StaticMultimap<Protocol, util::DeviceInfoBase*, 9>;
  using PortMap = StaticMultimap<uint16_t, PortInformation, 200>;
  using ChildMap = StaticMultimap<uint16_t, UnifiedDevice*, 200>;

  explicit UnifiedDevice(const UnifiedDeviceId& id = {});
  // Copies share the device-info records and keep every port's pointers.
  UnifiedDevice(const UnifiedDevice&) = default;
  UnifiedDevice& operator=(const UnifiedDevice&) = default;

  const UnifiedDeviceId& getId() const { return id_; }

  // Adds an entry after any of the same protocol; an existing one is not replaced.
  bool addDevice(Protocol protocol, util::DeviceInfoBase* record);
  util::DeviceInfoBase* getDeviceInfo(Protocol protocol) const;
  // Replaces the first entry of the protocol; nothing when there is none.
  void setDeviceInfo(Protocol protocol, util::DeviceInfoBase* record);
  // Removes every entry that points at the record; returns how many.
  size_t removeDeviceInfo(const util::DeviceInfoBase* record);
  bool hasProtocol(Protocol protocol) const;
  const DeviceInfoMap& getDeviceInfos() const { return deviceInfos_; }
  // ARTNET, LLRP, TOLVEX, SACN, RDMNET or SIGNET.
  bool hasNetworkProtocol() const;

  // Refills the first empty record of the port number, else adds one.
  bool addPort(uint16_t port, const PortInformation& info);
  PortInformation* getPort(uint16_t port);
  const PortMap& getPorts() const { return ports_; }
  PortMap& getPorts() { return ports_; }
  size_t getPortCount() const { return ports_.size(); }
  void clearPorts();

  bool addChild(uint16_t port, UnifiedDevice* child);
  // Empties the first record of the port that leads to the child; the record stays.
  bool removeChild(uint16_t port, UnifiedDevice* child);
  bool removeChild(UnifiedDevice* child);
  // Rebuilt from the port records on every call.
  const ChildMap& getChildren();
  UnifiedDevice* getParent() const { return parent_; }

  void setName(const std::string& name);
  void clearName();
  const std::string& getName() const { return name_; }
  bool hasName() const { return hasName_; }
  // Art-Net long name, else RDM label, else "Unknown".
  std::string getDisplayName() const;
  // "ARTNET, RDM" in protocol order, "None" without records.
  std::string getProtocolsString() const;

  void setProblem(const std::string& reason);
  void clearProblem();
  bool isProblematic() const { return problematic_; }
  const std::string& getProblemReason() const { return problemReason_; }

  // These change the identity only; callers re-index through the manager.
  void setIp(IPv4 ip) { id_.setIp(ip); }
  void setRdmUid(const RdmUid& rdmUid) { id_.setRdmUid(rdmUid); }
  void setCid(const AcnCid& cid) { id_.setCid(cid); }
  void setUuid(const Uuid& uuid) { id_.setUuid(uuid); }

  // Retargets every port record aimed at the old UUID; returns how many changed.
  size_t rewritePortTargets(const Uuid& oldUuid, const Uuid& newUuid);

 private:
  friend class UnifiedDeviceManager;

  UnifiedDeviceId id_;
  UnifiedDevice* parent_ = nullptr;
  DeviceInfoMap deviceInfos_;
  PortMap ports_;
  bool hasName_ = false;
  std::string name_;
  ChildMap children_;
  bool problematic_ = false;
  std::string problemReason_;
};

// "RDM", "ARTNET", ...; "INVALID_PROTOCOL" for a value outside the list.
const char* protocolName(UnifiedDevice::Protocol protocol);
std::ostream& operator<<(std::ostream& os, UnifiedDevice::Protocol protocol);
