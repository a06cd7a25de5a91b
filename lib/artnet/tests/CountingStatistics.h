/*
 * Turns every report into a text key and counts how often that key came, so that a test can ask
 * count() for it afterwards. Packets received get the ending "/recv": a kind "dmx" of protocol
 * "ArtNet" counts under "ArtNet/dmx" when sent and "ArtNet/dmx/recv" when received. One mutex
 * guards adding and counting.
 */
#pragma once

// A statistics collector for tests: counts every report by its texts.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "IStatisticsReporter.h"

class CountingStatistics : public IStatisticsReporter {
 public:
  void recordPollSent(std::string_view protocol) override { add(std::string(protocol) + "/poll"); }
  void recordPollReceived(std::string_view protocol) override {
    add(std::string(protocol) + "/reply");
  }
  void recordPacketSent(std::string_view protocol, std::string_view kind) override {
    add(std::string(protocol) + "/" + std::string(kind));
  }
  void recordPacketReceived(std::string_view protocol, std::string_view kind) override {
    add(std::string(protocol) + "/" + std::string(kind) + "/recv");
  }
  void recordTolvexRequest(std::string_view resource, bool success) override {
    add("Tolvex/" + std::string(resource) + (success ? "/ok" : "/fail"));
  }
  int count(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // find() leaves the map as it is, so asking for a key that never came answers 0 without
    // creating it.
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  }
  std::map<std::string, int> counts;

 private:
  void add(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++counts[key];
  }
  mutable std::mutex mutex_;
};
