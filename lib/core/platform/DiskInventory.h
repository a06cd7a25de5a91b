#pragma once

// The host's disks (/sys/block entries backed by a device: loop, ram, zram, dm and md have
// none) with the mount points that live on each and their free space. A mount belongs to a
// disk when it sits on the disk itself, one of its partitions, or a device-mapper or md
// device stacked on them (LVM, LUKS, RAID), at any depth.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "InventoryRoot.h"

struct DiskInfo {
  std::string vendor;
  std::string model;
  std::string serialNumber;
  int64_t sizeBytes = -1;
  uint64_t freeBytes = std::numeric_limits<uint64_t>::max();  // all ones: no mounted volume
  std::vector<std::string> volumes;                           // mount points, in mount-table order
  int32_t id = 0;
};

// Disks in name order.
std::vector<DiskInfo> queryDisks(const InventoryRoot& root = InventoryRoot());

struct MountEntry {
  std::string device;  // "major:minor" of the mounted file system
  std::string mountPoint;
  std::string source;  // "/dev/sda1", "tmpfs"
};

// The entries of a /proc/<pid>/mountinfo text, escapes (\040) resolved; malformed lines are
// skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);
