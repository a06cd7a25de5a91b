/*
 * Holds RDM replies back for as long as their frames would occupy a DMX line. A reply joins
 * `queue_` with a due time worked out from the settings. It leaves when `tick` or a later
 * `schedule` collects the due events under the mutex and, after unlocking, calls their send
 * functions in insertion order. The caller supplies the clock and nothing here wakes by itself, so
 * a due reply waits for the next such call.
 */
#include "SimulatedDmxWire.h"

#include <algorithm>

using Policy = ResponderConfig::WireCollisionPolicy;

uint64_t SimulatedDmxWire::lineTimeMicros(const Settings& settings, size_t byteCount) {
  if (settings.baud == 0 || settings.bitsPerSlot == 0) return 0;
  const uint64_t bits = uint64_t(byteCount) * settings.bitsPerSlot * 1'000'000u;
  // Adding baud - 1 rounds a partly used microsecond up: 1 byte of 11 bits at 115200 baud takes
  // 95.49, counted as 96.
  const uint64_t slots = (bits + settings.baud - 1) / settings.baud;
  return uint64_t(settings.breakMicros) + settings.markAfterBreakMicros + slots +
         settings.responderTurnaroundMicros;
}

bool SimulatedDmxWire::schedule(std::string_view key, std::span<const uint8_t> bytes,
                                uint64_t nowMicros, Send send) {
  std::vector<Event> due;
  bool accepted = false;
  bool sendNow = false;
  {
    std::lock_guard lock(mutex_);
    if (!settings_.enabled) {
      accepted = sendNow = true;
    } else if (settings_.baud != 0 && settings_.bitsPerSlot != 0) {
      // Replies that have left the line go first, so they neither collide with the new one nor use
      // up the queue limit.
      due = takeDueEventsLocked(nowMicros);
      auto busy = std::find_if(queue_.begin(), queue_.end(), [&](const Event& event) {
        return event.key == key && event.dueMicros > nowMicros;
      });
      bool collisionAllowsQueue = true;
      if (busy != queue_.end()) {
        switch (settings_.collisionPolicy) {
          case Policy::QueueNew:
            // The limit counts the replies of all lines together and is consulted only when this
            // line is busy.
            collisionAllowsQueue = queue_.size() < settings_.queueLimit;
            break;
          case Policy::CorruptCurrent:
            busy->corrupt = true;
            collisionAllowsQueue = false;
            break;
          default:
            collisionAllowsQueue = false;
            break;
        }
      }
      if (collisionAllowsQueue) {
        uint64_t start = nowMicros;
        for (const Event& event : queue_) {
          // The new frame begins when the last one on its line ends: at time 1000, with one due at
          // 1500 and a line time of 300, it is due at 1800.
          if (event.key == key) start = std::max(start, event.dueMicros);
        }
        queue_.push_back(Event{std::string(key), start + lineTimeMicros(settings_, bytes.size()),
                               std::vector<uint8_t>(bytes.begin(), bytes.end()), std::move(send),
                               false});
        accepted = true;
      }
    }
  }
  sendAll(due);
  // `send` is still intact here, because it is moved only into a queued event and `sendNow`
  // excludes queuing.
  if (sendNow && send) send(bytes);
  return accepted;
}

void SimulatedDmxWire::tick(uint64_t nowMicros) {
  std::vector<Event> due;
  {
    std::lock_guard lock(mutex_);
    due = takeDueEventsLocked(nowMicros);
  }
  sendAll(due);
}

void SimulatedDmxWire::setConfig(const Settings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
}

SimulatedDmxWire::Settings SimulatedDmxWire::config() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

size_t SimulatedDmxWire::queuedCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<SimulatedDmxWire::Event> SimulatedDmxWire::takeDueEventsLocked(uint64_t nowMicros) {
  std::vector<Event> due;
  std::vector<Event> waiting;
  for (Event& event : queue_) {
    if (nowMicros >= event.dueMicros) {
      // A collision spoils the checksum's low byte, as a receiver would see it.
      if (event.corrupt && !event.bytes.empty()) event.bytes.back() = uint8_t(~event.bytes.back());
      due.push_back(std::move(event));
    } else {
      waiting.push_back(std::move(event));
    }
  }
  queue_ = std::move(waiting);
  return due;
}

void SimulatedDmxWire::sendAll(std::vector<Event>& events) {
  for (Event& event : events) {
    if (event.send) event.send(event.bytes);
  }
}
