#include "NetworkNamespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mx::test {

namespace {

constexpr const char* kPrefix = "mxt-";
constexpr const char* kNetnsDirectory = "/run/netns";

std::string computeUnavailableReason() {
  if (::geteuid() != 0)
    return "network namespace tests need root (running as uid " + std::to_string(::geteuid()) + ")";
  sweepStaleNamespaces();
  const std::string probe = uniqueNamespaceName("probe");
  ProcessResult added = runProcess({"ip", "netns", "add", probe});
  if (!added.ok()) {
    if (added.exitCode == -1 && added.output.find("cannot start") != std::string::npos)
      return "network namespace tests need the ip program (iproute2): " + added.output;
    return "`ip netns add` is not usable here: " + added.output;
  }
  ProcessResult veth =
      runProcess({"ip", "-n", probe, "link", "add", "p0", "type", "veth", "peer", "name", "p1"});
  runProcess({"ip", "netns", "delete", probe});
  if (!veth.ok()) return "veth interfaces cannot be created here: " + veth.output;
  return {};
}

}  // namespace

std::string netnsUnavailableReason() {
  static const std::string reason = computeUnavailableReason();
  return reason;
}

void sweepStaleNamespaces() {
  DIR* directory = ::opendir(kNetnsDirectory);
  if (directory == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    pid_t owner = pid_t(std::atol(name.c_str() + std::strlen(kPrefix)));
    if (owner <= 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(directory);
  for (const auto& name : stale) runProcess({"ip", "netns", "delete", name});
}

std::string uniqueNamespaceName(const std::string& role) {
  static std::atomic<unsigned> counter{0};
  return std::string(kPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + role;
}

NetworkNamespace::NetworkNamespace(std::string name) : name_(std::move(name)) {
  runProcessChecked({"ip", "netns", "add", name_});
  try {
    ip({"link", "set", "lo", "up"});
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    thread_ = std::thread([this, &started] { threadMain(started); });
    ready.get();
  } catch (...) {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake_.notify_all();
      thread_.join();
    }
    runProcess({"ip", "netns", "delete", name_});
    throw;
  }
}

NetworkNamespace::~NetworkNamespace() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  runProcess({"ip", "netns", "delete", name_});
}

void NetworkNamespace::threadMain(std::promise<void>& started) {
  const std::string path = std::string(kNetnsDirectory) + "/" + name_;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::string error = "cannot enter network namespace " + name_ + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    started.set_exception(std::make_exception_ptr(std::runtime_error(error)));
    return;
  }
  ::close(fd);
  started.set_value();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void NetworkNamespace::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

ProcessResult NetworkNamespace::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runProcess(full);
}

std::string NetworkNamespace::execChecked(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runProcessChecked(full);
}

std::unique_ptr<BackgroundProcess> NetworkNamespace::spawn(
    const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<BackgroundProcess>(full);
}

std::string NetworkNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"ip", "-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return runProcessChecked(full);
}

void NetworkNamespace::addDummy(const std::string& interface) {
  ProcessResult dummy = runProcess({"ip", "-n", name_, "link", "add", interface, "type", "dummy"});
  if (!dummy.ok()) ip({"link", "add", interface, "type", "ifb"});
  setLinkUp(interface);
}

void NetworkNamespace::addBridge(const std::string& interface) {
  ip({"link", "add", interface, "type", "bridge"});
  setLinkUp(interface);
}

void NetworkNamespace::addAddress(const std::string& interface, const std::string& cidr) {
  ip({"addr", "add", cidr, "brd", "+", "dev", interface});
}

void NetworkNamespace::removeAddress(const std::string& interface, const std::string& cidr) {
  ip({"addr", "del", cidr, "dev", interface});
}

void NetworkNamespace::setLinkUp(const std::string& interface, bool up) {
  ip({"link", "set", interface, up ? "up" : "down"});
}

void NetworkNamespace::setMac(const std::string& interface, const std::string& mac) {
  ip({"link", "set", interface, "address", mac});
}

void NetworkNamespace::addRoute(const std::string& destination, const std::string& gateway,
                                const std::string& interface) {
  ip({"route", "add", destination, "via", gateway, "dev", interface});
}

void NetworkNamespace::deleteLink(const std::string& interface) { ip({"link", "del", interface}); }

NetnsTestbed::NetnsTestbed() { sweepStaleNamespaces(); }

NetnsTestbed::~NetnsTestbed() {
  // Newest first, so that nothing refers to a namespace that is already gone.
  while (!namespaces_.empty()) namespaces_.pop_back();
}

NetworkNamespace& NetnsTestbed::addNamespace(const std::string& role) {
  namespaces_.push_back(std::make_unique<NetworkNamespace>(uniqueNamespaceName(role)));
  return *namespaces_.back();
}

void NetnsTestbed::addVethPair(NetworkNamespace& first, const std::string& firstInterface,
                               NetworkNamespace& second, const std::string& secondInterface) {
  // Made inside the first namespace, so the host's interface names never collide.
  first.ip({"link", "add", firstInterface, "type", "veth", "peer", "name", secondInterface, "netns",
            second.name()});
  first.setLinkUp(firstInterface);
  second.setLinkUp(secondInterface);
}

}  // namespace mx::test
