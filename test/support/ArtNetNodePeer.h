#pragma once

// The python3 Art-Net 4 test node (peers/artnet_node.py) run inside a test's network
// namespace: it answers ArtPoll, takes ArtAddress and ArtIpProg and reports every packet it
// takes as one JSON line on its output.
//
//   mx::test::ArtNetNodePeer node(peerNamespace, {.ip = "10.9.0.2", .shortName = "Dimmer"});
//   ... send an ArtAddress to 10.9.0.2 ...
//   ASSERT_TRUE(node.waitForEvent("\"event\": \"ArtAddress\""));

#include <memory>
#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace mx::test {

class NetworkNamespace;

struct ArtNetNodeOptions {
  std::string ip;  // the node's address in the namespace (required)
  std::string mask = "255.255.255.0";
  std::string mac = "02:00:00:00:00:01";
  std::string shortName = "Python Node";
  std::string longName = "Python Art-Net 4 test node";
  int net = 0;
  int subNet = 0;
  std::vector<int> universes{0};  // one output port per entry, at most 4
  int bindIndex = 1;
  int esta = 0x7FF0;  // the ESTA manufacturer code its ArtPollReply gives
  int readyTimeoutMs = 20000;
};

class ArtNetNodePeer {
 public:
  // Starts the node and waits until its socket is bound; throws std::runtime_error with the
  // node's output when it does not start.
  ArtNetNodePeer(const NetworkNamespace& ns, ArtNetNodeOptions options);
  ~ArtNetNodePeer();
  ArtNetNodePeer(const ArtNetNodePeer&) = delete;
  ArtNetNodePeer& operator=(const ArtNetNodePeer&) = delete;

  // Where the script lies: $MARLIX_SOURCE_DIR/test/support/peers, else this source tree's.
  static std::string scriptPath();

  // Waits until the node has written `text` (true) or the time is up.
  bool waitForEvent(const std::string& text, int timeoutMs = 2000);
  // The JSON lines written so far that contain `text`.
  std::vector<std::string> events(const std::string& text);
  const std::string& output();
  ProcessResult stop();

 private:
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace mx::test
