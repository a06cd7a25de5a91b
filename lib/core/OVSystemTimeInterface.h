#pragma once

#include <chrono>
#include <cstdint>

// The process clock: microseconds since 1970-01-01 UTC. Device tables stamp and expire their
// entries with it. The first clock constructed becomes the process clock; later ones do not
// replace it. Destroying the registered clock unregisters it.
class OVSystemTimeInterface {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  OVSystemTimeInterface();
  virtual ~OVSystemTimeInterface();
  OVSystemTimeInterface(const OVSystemTimeInterface&) = delete;
  OVSystemTimeInterface& operator=(const OVSystemTimeInterface&) = delete;

  virtual int64_t nowMicros() const = 0;
  virtual TimePoint now() const { return TimePoint(std::chrono::microseconds(nowMicros())); }

  // The registered clock; null (with an error line) when none has been created.
  static OVSystemTimeInterface* getInstance();
};
