#pragma once

// Network namespaces for tests: each test builds its own small network (namespaces joined by
// veth pairs, dummy interfaces) and removes it when it ends, also when it fails.
//
//   TEST(Thing, Works) {
//     MX_SKIP_WITHOUT_NETNS();
//     mx::test::NetnsTestbed bed;
//     auto& a = bed.addNamespace("a");
//     auto& b = bed.addNamespace("b");
//     bed.addVethPair(a, "veth-a", b, "veth-b");
//     a.addAddress("veth-a", "10.9.0.1/24");
//     b.addAddress("veth-b", "10.9.0.2/24");
//     a.run([] { /* sockets made here live in namespace a */ });
//     b.exec({"ping", "-c1", "10.9.0.1"});
//   }

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ProcessRunner.h"

namespace mx::test {

// Why namespace tests cannot run in this process (not root, `ip netns` unusable), or the
// empty text when they can. Checked once per process.
std::string netnsUnavailableReason();

// Removes namespaces left behind by test processes that no longer run.
void sweepStaleNamespaces();

// A namespace name unique to this process: "mxt-<pid>-<counter>-<role>".
std::string uniqueNamespaceName(const std::string& role);

class NetworkNamespace {
 public:
  // Creates the namespace and brings its loopback up; throws std::runtime_error on failure.
  explicit NetworkNamespace(std::string name);
  // Stops the namespace's thread and deletes the namespace (its interfaces go with it).
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs a program inside the namespace (`ip netns exec NAME ...`).
  ProcessResult exec(const std::vector<std::string>& argv) const;
  std::string execChecked(const std::vector<std::string>& argv) const;
  // Starts a program inside the namespace and leaves it running.
  std::unique_ptr<BackgroundProcess> spawn(const std::vector<std::string>& argv) const;
  // Runs `ip ARGS...` inside the namespace; throws on failure.
  std::string ip(const std::vector<std::string>& args) const;

  // A stand-alone interface without multicast and ARP, up: a dummy, or an ifb device where
  // the kernel has no dummy driver (both behave alike for our purposes).
  void addDummy(const std::string& interface);
  // A stand-alone interface with multicast, up: an empty bridge.
  void addBridge(const std::string& interface);
  // Adds an IPv4 address in CIDR form with its broadcast address ("brd +").
  void addAddress(const std::string& interface, const std::string& cidr);
  void removeAddress(const std::string& interface, const std::string& cidr);
  void setLinkUp(const std::string& interface, bool up = true);
  void setMac(const std::string& interface, const std::string& mac);
  // `ip route add DESTINATION via GATEWAY dev INTERFACE`; DESTINATION may be "default".
  void addRoute(const std::string& destination, const std::string& gateway,
                const std::string& interface);
  void deleteLink(const std::string& interface);

  // Runs `fn` on this namespace's own thread, which is switched into the namespace, and
  // returns its result (exceptions are rethrown here). Sockets and threads created there
  // belong to the namespace. Calls are served one at a time, in order, on the same thread.
  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

 private:
  void post(std::function<void()> job);
  void threadMain(std::promise<void>& started);

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Several namespaces with the links between them; everything goes when the testbed goes.
class NetnsTestbed {
 public:
  NetnsTestbed();
  ~NetnsTestbed();
  NetnsTestbed(const NetnsTestbed&) = delete;
  NetnsTestbed& operator=(const NetnsTestbed&) = delete;

  // A new namespace named after `role` (short: it is part of the namespace name).
  NetworkNamespace& addNamespace(const std::string& role);
  // A veth pair with one end in each namespace, both ends up. Interface names are at most
  // 15 characters.
  void addVethPair(NetworkNamespace& first, const std::string& firstInterface,
                   NetworkNamespace& second, const std::string& secondInterface);

 private:
  std::vector<std::unique_ptr<NetworkNamespace>> namespaces_;
};

}  // namespace mx::test

// Skips the current test with the reason when namespaces cannot be used.
#define MX_SKIP_WITHOUT_NETNS()                                             \
  do {                                                                      \
    const std::string mxNetnsReason = ::mx::test::netnsUnavailableReason(); \
    if (!mxNetnsReason.empty()) GTEST_SKIP() << mxNetnsReason;              \
  } while (false)
