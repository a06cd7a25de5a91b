#pragma once

// Pushes a request's start, progress and completion to the clients that follow device
// updates. Only enqueues: callers may hold the command coordinator's lock.

struct PropertyUpdateRecord;

class IDeviceUpdateEventPublisher {
 public:
  virtual ~IDeviceUpdateEventPublisher() = default;
  virtual void publishStarted(const PropertyUpdateRecord& record) = 0;
  virtual void publishProgress(const PropertyUpdateRecord& record) = 0;
  virtual void publishCompleted(const PropertyUpdateRecord& record) = 0;
};
