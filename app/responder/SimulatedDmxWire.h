#pragma once

// The DMX line behind the device's RDM ports: a reply takes line time and only one frame can
// be on a line at a time. RDM paths hand finished replies to `schedule` with a key naming
// the line; the reply's send function is called once its line time has passed (from `tick`
// or a later `schedule`), at once when the wire is disabled. Overlapping replies on one line
// are refused, queued or corrupted by the collision policy.
//
// Send functions are always called with the wire's mutex released, so one may schedule
// again. The mutex is a leaf: the wire calls nothing else while holding it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ResponderConfig.h"

class SimulatedDmxWire {
 public:
  using Settings = ResponderConfig::Wire;
  using Send = std::function<void(std::span<const uint8_t>)>;

  struct Event {
    std::string key;
    uint64_t dueMicros = 0;  // when the reply has left the line
    std::vector<uint8_t> bytes;
    Send send;
    bool corrupt = false;
  };

  explicit SimulatedDmxWire(const Settings& settings) : settings_(settings) {}

  // True when the reply was sent or queued; false when refused (its send is never called).
  bool schedule(std::string_view key, std::span<const uint8_t> bytes, uint64_t nowMicros,
                Send send);
  // Sends every reply whose line time has passed.
  void tick(uint64_t nowMicros);
  // Replaces the settings; queued replies keep their due times.
  void setConfig(const Settings& settings);
  Settings config() const;
  size_t queuedCount() const;

  // Break, mark after break, the slots at the baud rate (rounded up) and the responder's
  // turnaround, in microseconds; 0 when baud or bits per slot is 0.
  static uint64_t lineTimeMicros(const Settings& settings, size_t byteCount);

 private:
  std::vector<Event> takeDueEventsLocked(uint64_t nowMicros);
  static void sendAll(std::vector<Event>& events);

  mutable std::mutex mutex_;
  Settings settings_;
  std::vector<Event> queue_;  // in insertion order
};
