#pragma once

// MAC addresses of devices known only by their IPv4 address. `lookup` answers at once from
// the cache; a missing or old answer is refreshed in the background by one worker thread, so
// the next lookup has it. Found addresses are kept 300 s, misses 30 s.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "MonotonicClock.h"

class MacAddressResolver {
 public:
  // Given the dotted address, the MAC in the form "0A:1B:2C:3D:4E:5F", or nothing.
  using ResolveFunction = std::function<std::optional<std::string>(const std::string&)>;
  // Monotonic clock in nanoseconds.
  using Clock = MonotonicNanos;
  // Starts the worker thread running the given loop; may throw std::system_error.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  static constexpr int64_t kFoundLifetimeNanos = 300'000'000'000;
  static constexpr int64_t kMissLifetimeNanos = 30'000'000'000;

  // The process-wide resolver, created on first use.
  static MacAddressResolver& instance();
  // Stops the process-wide resolver's worker.
  static void shutdownInstance();

  // Other instances exist only in tests; `clock` defaults to the steady clock,
  // `startThread` to std::thread.
  explicit MacAddressResolver(Clock clock = {}, ThreadStarter startThread = {});
  ~MacAddressResolver();
  MacAddressResolver(const MacAddressResolver&) = delete;
  MacAddressResolver& operator=(const MacAddressResolver&) = delete;

  // The cached MAC (also an expired one while its refresh is queued); queues a refresh when
  // the entry is due. A text that is not a dotted IPv4 address gives nothing and is not kept.
  std::optional<std::string> lookup(const std::string& address);
  // Forgets every entry and every queued address; answers still in flight are dropped.
  void clear();
  // Replaces the ARP step (empty: back to ARP) and clears.
  void setResolveFunction(ResolveFunction resolveFunction);
  // Stops and joins the worker; later lookups answer from the cache only.
  void stop();
  // Waits until nothing is queued or being resolved; false when `timeout` passed first.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

  // The ARP step: for an address on the subnet of an enabled link (of the host's interfaces
  // when no link manager runs), the kernel's neighbour table after prompting resolution.
  static std::optional<std::string> resolveWithArp(const std::string& address);

 private:
  struct CacheEntry {
    std::optional<std::string> mac;
    int64_t expiresAt = 0;
    bool queued = false;
  };

  // False, leaving nothing queued, when the thread cannot be started.
  bool startWorkerLocked();
  void workerLoop();
  int64_t now() const;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::unordered_set<std::string> pending_;
  ResolveFunction resolveFunction_;
  int64_t generation_ = 0;
  bool stopped_ = false;
  bool resolving_ = false;
  std::thread worker_;
  Clock clock_;
  ThreadStarter startThread_;
};
