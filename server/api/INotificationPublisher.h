#pragma once

// Sends a short message to the subscribers of "notifications/live".

#include <string>

class INotificationPublisher {
 public:
  virtual ~INotificationPublisher() = default;
  virtual void publish(const std::string& message) = 0;
};
