#include "OlaPeer.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "NetworkNamespace.h"

namespace mx::test {

namespace {

// olad refuses root; nobody/nogroup owns nothing it could harm.
constexpr const char* kPeerUid = "65534";
constexpr uid_t kPeerUidValue = 65534;

// Every plugin olad 0.10.9 loads besides the three a test wants; each is switched off so
// that nothing probes serial ports or speaks other protocols, and device numbers stay fixed.
constexpr const char* kDisabledPlugins[] = {
    "espnet",           "ftdidmx", "gpio",     "karate",    "kinet",     "milinst",  "opendmx",
    "openpixelcontrol", "osc",     "pathport", "renard",    "sandnet",   "shownet",  "spi",
    "stageprofi",       "uartdmx", "usbdmx",   "usbserial", "dmx4linux", "nanoleaf", "e133"};

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string line(const std::string& key, const std::string& value) {
  return key + " = " + value + "\n";
}
std::string line(const std::string& key, int value) { return line(key, std::to_string(value)); }
std::string line(const std::string& key, bool value) {
  return line(key, std::string(value ? "true" : "false"));
}

std::string joined(const std::vector<int>& values) {
  std::string text;
  for (int value : values) {
    if (!text.empty()) text += ',';
    text += std::to_string(value);
  }
  return text;
}

}  // namespace

OlaPeer::OlaPeer(const NetworkNamespace& ns, OlaPeerOptions options)
    : namespace_(ns), options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mx-olad-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a folder for olad's configuration");
  directory_ = pattern;
  try {
    writeConfiguration();
    process_ = namespace_.spawn(
        {"setpriv", std::string("--reuid=") + kPeerUid, std::string("--regid=") + kPeerUid,
         "--clear-groups", "env", "HOME=" + directory_, "olad", "-c", directory_, "--no-http",
         "--no-register-with-dns-sd", "-l", std::to_string(options_.logLevel)});
    waitUntilReady();
  } catch (...) {
    if (process_) process_->stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }
}

OlaPeer::~OlaPeer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

pid_t OlaPeer::pid() const { return process_->pid(); }

bool OlaPeer::running() { return process_->running(); }

const std::string& OlaPeer::log() {
  process_->running();  // drains what olad wrote so far
  return process_->output();
}

bool OlaPeer::waitForLog(const std::string& text, int timeoutMs) {
  return process_->waitForOutput(text, timeoutMs);
}

ProcessResult OlaPeer::stop() { return process_->stop(); }

void OlaPeer::writeConfiguration() const {
  const std::filesystem::path dir(directory_);
  for (const char* plugin : kDisabledPlugins)
    writeFile(dir / (std::string("ola-") + plugin + ".conf"), line("enabled", false));
  writeFile(dir / "ola-dummy.conf",
            line("enabled", true) + line("dummy_device_count", 1) +
                line("dimmer_count", options_.dimmerCount) +
                line("dimmer_subdevice_count", options_.dimmerSubdeviceCount) +
                line("advanced_dimmer_count", options_.advancedDimmerCount) +
                line("moving_light_count", options_.movingLightCount) +
                line("sensor_device_count", options_.sensorCount) +
                line("network_device_count", options_.networkDeviceCount) +
                line("ack_timer_count", options_.ackTimerCount));
  writeFile(dir / "ola-artnet.conf",
            line("enabled", true) + line("ip", options_.artnetIp) +
                line("short_name", options_.artnetShortName) +
                line("long_name", options_.artnetLongName) + line("net", options_.artnetNet) +
                line("subnet", options_.artnetSubnet) +
                line("output_ports", options_.artnetOutputPorts) +
                line("always_broadcast", options_.artnetAlwaysBroadcast) +
                line("use_limited_broadcast", false) + line("use_loopback", false));
  writeFile(dir / "ola-e131.conf", line("enabled", true) + line("ip", options_.e131Ip) +
                                       line("input_ports", options_.e131InputPorts) +
                                       line("output_ports", options_.e131OutputPorts) +
                                       line("ignore_preview", true) +
                                       line("prepend_hostname", true) + line("dscp", 0));
  // olad rewrites its files while it runs, so nobody must own the folder and what is in it.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (::chown(entry.path().c_str(), kPeerUidValue, kPeerUidValue) != 0)
      throw std::runtime_error("cannot hand " + entry.path().string() + " to uid 65534");
  }
  if (::chown(directory_.c_str(), kPeerUidValue, kPeerUidValue) != 0)
    throw std::runtime_error("cannot hand " + directory_ + " to uid 65534");
}

void OlaPeer::waitUntilReady() {
  // Ready means the RPC server answers and all three plugins have their devices.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.readyTimeoutMs);
  std::string last;
  for (;;) {
    if (!process_->running())
      throw std::runtime_error("olad ended before it was ready: " + process_->output());
    ProcessResult info = client({"ola_dev_info"});
    last = info.output;
    if (info.ok() && last.find("Dummy Device") != std::string::npos &&
        last.find("ArtNet") != std::string::npos && last.find("E1.31") != std::string::npos)
      return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("olad was not ready in " + std::to_string(options_.readyTimeoutMs) +
                               " ms; ola_dev_info said: " + last + "\nolad wrote: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ProcessResult OlaPeer::client(const std::vector<std::string>& argv) const {
  return namespace_.exec(argv);
}

ProcessResult OlaPeer::patch(int device, int port, int universe, bool input) const {
  std::vector<std::string> argv{"ola_patch", "-d", std::to_string(device), "-p",
                                std::to_string(port)};
  if (input) argv.push_back("-i");
  argv.insert(argv.end(), {"-u", std::to_string(universe)});
  return client(argv);
}

void OlaPeer::patchChecked(int device, int port, int universe, bool input) const {
  ProcessResult result = patch(device, port, universe, input);
  // ola_patch reports a refused patch on its output but may still exit 0.
  if (!result.ok() || result.output.find("Error") != std::string::npos ||
      result.output.find("Failed") != std::string::npos) {
    throw std::runtime_error("ola_patch -d " + std::to_string(device) + " -p " +
                             std::to_string(port) + (input ? " -i" : "") + " -u " +
                             std::to_string(universe) + " failed: " + result.output);
  }
}

ProcessResult OlaPeer::unpatch(int device, int port, bool input) const {
  std::vector<std::string> argv{"ola_patch",         "-r", "-d", std::to_string(device), "-p",
                                std::to_string(port)};
  if (input) argv.push_back("-i");
  return client(argv);
}

ProcessResult OlaPeer::setDmx(int universe, const std::vector<int>& values) const {
  return client({"ola_set_dmx", "-u", std::to_string(universe), "-d", joined(values)});
}

ProcessResult OlaPeer::rdmGet(int universe, const std::string& uid, const std::string& pid,
                              const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ola_rdm_get", "-u", std::to_string(universe), "--uid", uid, pid};
  argv.insert(argv.end(), args.begin(), args.end());
  return client(argv);
}

}  // namespace mx::test
