#pragma once

// The host's network links: enumerates the interfaces, keeps one link object per interface
// name for the manager's life (so link pointers stay valid), logs every change it sees and
// remembers which interfaces the user switched off. Every operation is virtual so that the
// demo's simulated manager can take any of them over.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "LogRateLimiter.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVNetworkLinkPersistenceInterface.h"
#include "OVX86NetworkLink.h"

class OVX86NetworkLinkManager : public OVNetworkLinkManagerInterface,
                                public OVNetworkLinkPersistenceInterface {
 public:
  using EnumerateFunction = std::function<std::vector<OVX86NetworkLink>()>;

  // A set `enumerateOverride` replaces the enumeration of the host's interfaces. Registers
  // the manager as the process's one link manager.
  explicit OVX86NetworkLinkManager(EnumerateFunction enumerateOverride = {});
  ~OVX86NetworkLinkManager() override;
  OVX86NetworkLinkManager(const OVX86NetworkLinkManager&) = delete;
  OVX86NetworkLinkManager& operator=(const OVX86NetworkLinkManager&) = delete;

  LinkList getNetworkLinks() override;
  LinkList getAllLinks() override;
  LinkList getEnabledLinks() override;
  bool setLinkEnabled(const OVNetworkLinkInterface* link, bool enabled) override;
  bool isLinkEnabled(const OVNetworkLinkInterface* link) override;
  void updateNetworkLinks() override;
  bool hasLinkAddress(IPv4 address) override;

  void setDisabledInterfaceNames(const std::vector<std::string>& names) override;
  std::vector<std::string> getDisabledInterfaceNames() override;

  // The host's operational, non-loopback interfaces in the order the kernel lists them.
  static std::vector<OVX86NetworkLink> enumerateHostInterfaces();
  // Links from the system-information adapter records, named by interface index.
  static std::vector<OVX86NetworkLink> enumerateFallbackAdapters();

 protected:
  // The caller holds `mutex_`.
  virtual void updateNetworkLinksLocked();
  bool isLinkEnabledLocked(const OVNetworkLinkInterface* link) const;
  void updateIfNeverEnumeratedLocked();

  std::map<std::string, std::unique_ptr<OVNetworkLinkInterface>> linksByName_;
  std::unordered_set<std::string> usableNames_;
  LinkList links_;
  std::unordered_set<std::string> disabledNames_;
  mutable std::recursive_mutex mutex_;
  EnumerateFunction enumerateOverride_;
  bool enumerated_ = false;
  // Counts changes of the lists `isLinkEnabled` reads; its last answer is kept with it.
  uint64_t generation_ = 0;
  struct Answer {
    const OVNetworkLinkInterface* link = nullptr;
    uint64_t generation = 0;
    bool enabled = false;
  } lastAnswer_;
  LogRateLimiter fallbackWarnings_{LogRateLimiter::kSteadyConditionIntervalNanos};
};
