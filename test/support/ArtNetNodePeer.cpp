#include "ArtNetNodePeer.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "NetworkNamespace.h"
#include "SourceTree.h"

namespace mx::test {

std::string ArtNetNodePeer::scriptPath() {
  return sourceTreePath("test/support/peers/artnet_node.py").string();
}

ArtNetNodePeer::ArtNetNodePeer(const NetworkNamespace& ns, ArtNetNodeOptions options) {
  if (options.ip.empty()) throw std::invalid_argument("the Art-Net test node needs an address");
  const std::string script = scriptPath();
  if (::access(script.c_str(), R_OK) != 0)
    throw std::runtime_error("the Art-Net test node is missing: " + script);
  std::vector<std::string> argv{"python3",
                                "-u",
                                script,
                                "--ip",
                                options.ip,
                                "--mask",
                                options.mask,
                                "--mac",
                                options.mac,
                                "--short-name",
                                options.shortName,
                                "--long-name",
                                options.longName,
                                "--net",
                                std::to_string(options.net),
                                "--sub-net",
                                std::to_string(options.subNet),
                                "--bind-index",
                                std::to_string(options.bindIndex),
                                "--esta",
                                std::to_string(options.esta)};
  for (int universe : options.universes) {
    argv.push_back("--universe");
    argv.push_back(std::to_string(universe));
  }
  process_ = ns.spawn(argv);
  if (!process_->waitForOutput("\"event\": \"ready\"", options.readyTimeoutMs)) {
    ProcessResult result = process_->stop();
    throw std::runtime_error("the Art-Net test node did not start: " + result.output);
  }
}

ArtNetNodePeer::~ArtNetNodePeer() { stop(); }

bool ArtNetNodePeer::waitForEvent(const std::string& text, int timeoutMs) {
  return process_->waitForOutput(text, timeoutMs);
}

const std::string& ArtNetNodePeer::output() {
  process_->running();  // drains what the node wrote so far
  return process_->output();
}

std::vector<std::string> ArtNetNodePeer::events(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(output());
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) lines.push_back(line);
  return lines;
}

ProcessResult ArtNetNodePeer::stop() { return process_->stop(); }

}  // namespace mx::test
