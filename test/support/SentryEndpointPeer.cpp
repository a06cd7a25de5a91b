#include "SentryEndpointPeer.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "SourceTree.h"

namespace mx::test {
namespace {

std::string scriptPath() {
  return sourceTreePath("test/support/peers/sentry_endpoint.py").string();
}

std::string base64Decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) continue;  // '=' padding
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

SentryEndpointPeer::SentryEndpointPeer(SentryEndpointOptions options) {
  static std::atomic<int> counter{0};
  recordPath_ =
      (std::filesystem::temp_directory_path() / ("sentry-endpoint-" + std::to_string(::getpid()) +
                                                 "-" + std::to_string(counter++) + ".jsonl"))
          .string();
  std::filesystem::remove(recordPath_);
  std::vector<std::string> argv{"python3",       scriptPath(),
                                "--record",      recordPath_,
                                "--put-status",  std::to_string(options.putStatus),
                                "--post-status", std::to_string(options.postStatus)};
  if (options.putBody) argv.insert(argv.end(), {"--put-body", *options.putBody});
  if (options.stall) argv.push_back("--stall");
  if (!options.failNames.empty()) {
    std::string names;
    for (const auto& name : options.failNames) names += (names.empty() ? "" : ",") + name;
    argv.insert(argv.end(), {"--fail-names", names});
  }
  if (!options.certificate.empty()) {
    argv.insert(argv.end(), {"--cert", options.certificate, "--key", options.privateKey});
  }
  process_ = std::make_unique<BackgroundProcess>(argv);
  if (!process_->waitForOutput("\n")) {
    throw std::runtime_error("sentry endpoint did not start: " + process_->output());
  }
  const std::string& output = process_->output();
  const size_t at = output.find("listening ");
  if (at == std::string::npos) throw std::runtime_error("sentry endpoint: " + output);
  port_ = std::stoi(output.substr(at + 10));
}

SentryEndpointPeer::~SentryEndpointPeer() {
  stop();
  std::filesystem::remove(recordPath_);
}

void SentryEndpointPeer::stop() {
  if (process_) process_->stop();
}

std::string SentryEndpointPeer::dsn(const std::string& scheme) const {
  return scheme + "://key@127.0.0.1:" + std::to_string(port_) + "/42";
}

std::vector<SentryEndpointRequest> SentryEndpointPeer::requests() const {
  std::vector<SentryEndpointRequest> result;
  std::ifstream in(recordPath_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const nlohmann::json record = nlohmann::json::parse(line);
    SentryEndpointRequest request;
    request.method = record.at("method").get<std::string>();
    request.target = record.at("target").get<std::string>();
    for (const auto& [name, value] : record.at("headers").items()) {
      request.headers[name] = value.get<std::string>();
    }
    request.length = record.at("length").get<size_t>();
    if (record.at("body").is_string()) {
      request.body = base64Decode(record.at("body").get<std::string>());
    }
    result.push_back(std::move(request));
  }
  return result;
}

}  // namespace mx::test
