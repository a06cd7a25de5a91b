#pragma once

// Joins the Tolvex nodes to the unified device graph: after every successful index read it
// copies the node's identity into its record, finds the unified device that stands for the
// node (by IPv4, RDM UID, MAC, or the IP it had before an announced change) or creates one,
// keeps that device's IPv4 and RDM UID in step with the node and attaches the record under
// TOLVEX. When the manager moves a node, the device is re-keyed to the new IP; when it erases
// a record, the record is detached first, so no unified device keeps pointing at it.
//
// Locks: every entry runs under the Tolvex manager's mutex (from the manager's callbacks),
// and the bridge takes the unified manager's lock after it, across each look-up and the use
// of what it found.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "IPv4.h"
#include "RdmUid.h"
#include "TolvexDeviceInfo.h"

class UnifiedDevice;
class UnifiedDeviceManager;

namespace tolvex {

class TolvexDevice;
class TolvexManager;
struct DeviceIndex;

// Dotted-quad text as inet_pton reads it (four decimal parts of at most 255, nothing after
// them); 0 for anything else.
IPv4 ipFromText(std::string_view text);
// "7a70:00010203", "0x7A70-00010203": one leading "0x" dropped, '-' read as ':', then two hex
// numbers; zero when there are not two, or the manufacturer part is wider than 16 bits or the
// device part wider than 32.
RdmUid rdmUidFromText(std::string_view text);
// Exactly "hh:hh:hh:hh:hh:hh", upper-cased; the all-zero address counts as none.
std::optional<std::string> normalizeMacText(std::string_view text);
std::string macTextFromBytes(const std::array<uint8_t, 6>& bytes);
// The device's Art-Net MAC when known, else its first known RDM interface address, else its
// Tolvex record's MAC text; call with the unified manager's lock held.
std::optional<std::string> macOfUnifiedDevice(const UnifiedDevice& device);

class TolvexUnifiedDeviceBridge {
 public:
  explicit TolvexUnifiedDeviceBridge(TolvexManager* manager);
  // Takes its callbacks back and detaches every record it may have attached; destroy it
  // before the Tolvex manager and the unified device manager.
  ~TolvexUnifiedDeviceBridge();
  TolvexUnifiedDeviceBridge(const TolvexUnifiedDeviceBridge&) = delete;
  TolvexUnifiedDeviceBridge& operator=(const TolvexUnifiedDeviceBridge&) = delete;

  // Installs the manager's device-moved, index-refreshed and record-erasing callbacks. A
  // different manager than before first gets every record detached from the previous one.
  void setUnifiedDeviceManager(UnifiedDeviceManager* unified);

  void onDeviceIndexRefreshed(const TolvexDevice& device, const DeviceIndex& index,
                              TolvexDeviceInfo& record);

 private:
  void onDeviceMoved(const std::string& oldIp, const std::string& newIp);
  void onDeviceInfoErasing(TolvexDeviceInfo& record);
  void detachAll(UnifiedDeviceManager& unified);

  TolvexManager* const manager_;
  std::atomic<UnifiedDeviceManager*> unified_{nullptr};
};

}  // namespace tolvex
