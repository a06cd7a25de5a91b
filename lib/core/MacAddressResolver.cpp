#include "MacAddressResolver.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "HostInterfaces.h"
#include "MonotonicClock.h"
#include "NeighbourTable.h"
#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "StringFunctions.h"

namespace {

bool sameSubnet(IPv4 a, IPv4 b, IPv4 mask) {
  return (a.value() & mask.value()) == (b.value() & mask.value());
}

// Only addresses the host can reach without a router: the kernel would otherwise resolve
// the gateway, not the device.
bool onEnabledSubnet(IPv4 address) {
  if (OVNetworkLinkManagerInterface* manager = OVNetworkLinkManagerInterface::getInstance()) {
    for (const OVNetworkLinkInterface* link : manager->getEnabledLinks()) {
      if (!link->getIp().isEmpty() && sameSubnet(link->getIp(), address, link->getSubnetMask()))
        return true;
    }
    return false;
  }
  int error = 0;
  auto interfaces = readHostInterfaces(error);
  if (!interfaces) return false;
  for (const HostInterface& interface : *interfaces) {
    if (interface.loopback || !interface.isOperational()) continue;
    for (const HostIpv4Address& local : interface.ipv4) {
      if (sameSubnet(local.address, address, local.mask)) return true;
    }
  }
  return false;
}

}  // namespace

MacAddressResolver& MacAddressResolver::instance() {
  static MacAddressResolver resolver;
  return resolver;
}

void MacAddressResolver::shutdownInstance() { instance().stop(); }

MacAddressResolver::MacAddressResolver(Clock clock, ThreadStarter startThread)
    : clock_(std::move(clock)), startThread_(std::move(startThread)) {}

MacAddressResolver::~MacAddressResolver() { stop(); }

int64_t MacAddressResolver::now() const {
  if (clock_) return clock_();
  return monotonicNanos();
}

std::optional<std::string> MacAddressResolver::lookup(const std::string& address) {
  if (!StringFunctions::tryParseIpv4(address)) return std::nullopt;
  std::lock_guard lock(mutex_);
  CacheEntry& entry = cache_[address];
  if (now() >= entry.expiresAt && !entry.queued && !stopped_ &&
      (worker_.joinable() || startWorkerLocked())) {
    entry.queued = true;
    pending_.insert(address);
    wake_.notify_one();
  }
  return entry.mac;
}

bool MacAddressResolver::startWorkerLocked() {
  // The worker waits for this mutex, held by the caller, before it looks at the queue.
  try {
    auto loop = [this] { workerLoop(); };
    worker_ = startThread_ ? startThread_(loop) : std::thread(loop);
  } catch (const std::exception& error) {
    // Nothing is queued, so the next lookup of a due address tries again.
    OVPLOG_WARNING << "MAC resolver worker could not be started: " << error.what();
  }
  return worker_.joinable();
}

void MacAddressResolver::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  pending_.clear();
  ++generation_;
  idle_.notify_all();
}

void MacAddressResolver::setResolveFunction(ResolveFunction resolveFunction) {
  std::lock_guard lock(mutex_);
  resolveFunction_ = std::move(resolveFunction);
  cache_.clear();
  pending_.clear();
  ++generation_;
  idle_.notify_all();
}

void MacAddressResolver::stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending_.clear();
    worker = std::move(worker_);
  }
  wake_.notify_all();
  idle_.notify_all();
  // Joining from the worker itself throws std::system_error (resource deadlock).
  if (worker.joinable()) worker.join();
}

bool MacAddressResolver::waitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return pending_.empty() && !resolving_; });
}

void MacAddressResolver::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || !pending_.empty(); });
    if (stopped_) break;
    const std::string address = *pending_.begin();
    pending_.erase(pending_.begin());
    ResolveFunction resolveFunction = resolveFunction_;
    const int64_t generation = generation_;
    resolving_ = true;
    lock.unlock();

    std::optional<std::string> mac;
    try {
      mac = resolveFunction ? resolveFunction(address) : resolveWithArp(address);
    } catch (...) {
      // Every failure of the resolve step is a miss; none may end the worker.
      mac.reset();
    }

    lock.lock();
    resolving_ = false;
    if (generation == generation_) {
      CacheEntry& entry = cache_[address];
      entry.mac = std::move(mac);
      entry.expiresAt = now() + (entry.mac ? kFoundLifetimeNanos : kMissLifetimeNanos);
      entry.queued = false;
    }
    if (pending_.empty()) idle_.notify_all();
  }
  resolving_ = false;
  idle_.notify_all();
}

std::optional<std::string> MacAddressResolver::resolveWithArp(const std::string& address) {
  std::optional<IPv4> target = StringFunctions::tryParseIpv4(address);
  if (!target || !onEnabledSubnet(*target)) return std::nullopt;
  std::optional<MacAddress> mac = requestHardwareAddress(*target);
  if (!mac) return std::nullopt;
  return StringFunctions::macToString(mac->bytes());
}
