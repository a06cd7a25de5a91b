#pragma once

#include <cstdint>

#include "UniverseOwner.h"

// An owner with its own frame buffer. Its operations take the universe graph's lock and
// read the time from the universe manager's clock.
class BufferedUniverseOwner : public UniverseOwner {
 public:
  static constexpr int64_t DefaultDataTimeoutMicros = 4'000'000;
  static constexpr int64_t DefaultSyncTimeoutMicros = 4'000'000;

  explicit BufferedUniverseOwner(UniverseAddress address = {});

  DmxData dmxData() const override;
  // Reports the owner timed out once it has been silent for longer than the data
  // time-out; leaves synchronous mode after no sync for longer than the sync time-out.
  void tick() override;
  void clearTimedOut() override;
  UniverseAddress universeAddress() const override;
  // The first sync switches an owner with an input buffer into synchronous mode; each
  // later one releases the frame received since the one before.
  void sync() override;
  bool isSynchronous() const override;
  void setUniverseAddress(UniverseAddress address) override;

  // Takes a frame in (at most 512 slots) and publishes it.
  virtual void acceptFrame(const UniverseFrame& frame);

  // A copy of the latest frame, taken under the graph's lock. Readers on other threads use
  // this; dmxData() points into the buffer and is only for code already under the lock.
  SlotBuffer frameSnapshot() const;
  bool isTimedOut() const;
  int64_t lastFrameTime() const;
  int64_t dataTimeout() const;
  // How long the owner may stay silent before it reports a time-out.
  void setDataTimeout(int64_t micros);

 protected:
  void setTimeouts(int64_t dataTimeoutMicros, int64_t syncTimeoutMicros);
  // Copies into the frame buffer and marks a frame received.
  void storeFrame(const uint8_t* data, size_t length, int64_t at = 0);
  // Copies into the frame buffer only: the frame was marked received when it came.
  void copyFrame(const uint8_t* data, size_t length);
  // Stamps the last frame time (`at`, or the clock when 0) and marks the owner active.
  void markFrameReceived(int64_t at = 0);
  // Publishes what dmxData() presents.
  void publishFrame();
  // Marks the owner timed out and tells its nodes; nothing when it already is.
  void reportTimedOut();
  // Marks the owner timed out without telling its nodes (an input being reset).
  void markTimedOut();
  // Leaves synchronous mode without the sync-ended hook (a source that stops synchronizing).
  void clearSyncTime();
  static int64_t now();

 private:
  UniverseAddress address_;
  SlotBuffer frame_;
  int64_t lastFrameTime_ = 0;
  bool timedOut_ = true;
  int64_t syncTime_ = 0;
  int64_t dataTimeout_ = DefaultDataTimeoutMicros;
  int64_t syncTimeout_ = DefaultSyncTimeoutMicros;
};
