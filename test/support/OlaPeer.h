#pragma once

// OLA's olad as a real Art-Net / sACN / RDM peer, run inside a test's network namespace.
//
//   TEST(Thing, TalksToOla) {
//     MX_SKIP_WITHOUT_NETNS();
//     MX_SKIP_WITHOUT_PROGRAM("olad");
//     mx::test::NetnsTestbed bed;
//     auto& ours = bed.addNamespace("ours");
//     auto& peer = bed.addNamespace("ola");
//     bed.addVethPair(ours, "veth-m", peer, "veth-o");
//     ours.addAddress("veth-m", "10.9.0.1/24");
//     peer.addAddress("veth-o", "10.9.0.2/24");
//     mx::test::OlaPeer ola(peer);  // started and ready
//     ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
//     ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
//   }
//
// olad refuses to run as root, so it runs as nobody (uid/gid 65534) with its configuration in
// a temporary folder that this object writes and removes. Only the artnet, e131 and dummy
// plugins are enabled, so the device numbers are fixed (kDummyDevice, kArtNetDevice,
// kE131Device). The ola_* clients reach olad's RPC port on the namespace's loopback.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace mx::test {

class NetworkNamespace;

struct OlaPeerOptions {
  // Dummy plugin: how many of each dummy RDM responder its one device carries.
  int dimmerCount = 1;
  int dimmerSubdeviceCount = 4;
  int advancedDimmerCount = 1;
  int movingLightCount = 1;
  int sensorCount = 1;
  int networkDeviceCount = 1;
  int ackTimerCount = 0;
  // Art-Net plugin. An empty ip lets olad take the namespace's first non-loopback interface.
  std::string artnetIp;
  std::string artnetShortName = "OLA - ArtNet node";
  std::string artnetLongName = "OLA - ArtNet node";
  int artnetNet = 0;
  int artnetSubnet = 0;
  int artnetOutputPorts = 4;
  bool artnetAlwaysBroadcast = false;
  // E1.31 plugin.
  std::string e131Ip;
  int e131InputPorts = 5;
  int e131OutputPorts = 5;
  // olad's -l level (0..4); 3 logs what each plugin ignores ("ArtNet got unknown packet").
  int logLevel = 3;
  // How long start() waits for olad to answer over RPC with all three devices.
  int readyTimeoutMs = 10000;
};

class OlaPeer {
 public:
  static constexpr int kDummyDevice = 1;
  static constexpr int kArtNetDevice = 2;
  static constexpr int kE131Device = 3;

  // Writes the configuration and starts olad; throws std::runtime_error (with olad's output)
  // when it does not become ready.
  explicit OlaPeer(const NetworkNamespace& ns, OlaPeerOptions options = {});
  // Stops olad and removes the configuration folder.
  ~OlaPeer();
  OlaPeer(const OlaPeer&) = delete;
  OlaPeer& operator=(const OlaPeer&) = delete;

  pid_t pid() const;
  bool running();
  const std::string& configDirectory() const { return directory_; }
  // olad's output so far.
  const std::string& log();
  // Waits until olad has logged `text` (true) or the time is up (false).
  bool waitForLog(const std::string& text, int timeoutMs = 2000);
  // Stops olad by its pid (SIGTERM, then SIGKILL) and returns its output; idempotent.
  ProcessResult stop();

  // Runs an OLA client (argv[0] such as "ola_dev_info") against this olad.
  ProcessResult client(const std::vector<std::string>& argv) const;
  // ola_patch -d DEVICE -p PORT [-i] -u UNIVERSE (patch) or -r (unpatch).
  ProcessResult patch(int device, int port, int universe, bool input = false) const;
  void patchChecked(int device, int port, int universe, bool input = false) const;
  ProcessResult unpatch(int device, int port, bool input = false) const;
  // ola_set_dmx -u UNIVERSE -d v1,v2,...
  ProcessResult setDmx(int universe, const std::vector<int>& values) const;
  // ola_rdm_get -u UNIVERSE --uid UID PID [ARGS...]; `uid` in "7a70:ffffff00" form.
  ProcessResult rdmGet(int universe, const std::string& uid, const std::string& pid,
                       const std::vector<std::string>& args = {}) const;

 private:
  void writeConfiguration() const;
  void waitUntilReady();

  const NetworkNamespace& namespace_;
  OlaPeerOptions options_;
  std::string directory_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace mx::test
