#include "MarlixRuntimeHost.h"

#include <stdexcept>
#include <utility>

MarlixRuntimeHost::MarlixRuntimeHost(Factory factory) : factory_(std::move(factory)) {}

MarlixRuntimeHost::~MarlixRuntimeHost() = default;

std::shared_ptr<MarlixRuntimeServices> MarlixRuntimeHost::start() {
  std::unique_lock lock(mutex_);
  for (;;) {
    switch (state_) {
      case State::Running:
        return services_;
      case State::Stopping:
        changed_.wait(lock, [this] { return state_ != State::Stopping; });
        continue;
      case State::Starting: {
        const uint64_t awaited = startsBegun_;
        changed_.wait(lock, [&] { return startsEnded_ >= awaited; });
        if (state_ == State::Running) return services_;
        if (failedStart_ == awaited && failedStartError_) std::rethrow_exception(failedStartError_);
        throw MarlixRuntimeUnavailableError();
      }
      case State::Failed:
        lastError_ = nullptr;
        [[fallthrough]];
      case State::Stopped:
        break;
    }
    break;
  }

  state_ = State::Starting;
  const uint64_t attempt = ++startsBegun_;
  lock.unlock();

  std::shared_ptr<MarlixRuntimeServices> services;
  std::exception_ptr failure;
  try {
    if (!factory_) throw std::bad_function_call();
    services = factory_();
    if (!services) throw std::runtime_error("Runtime factory returned no services");
  } catch (...) {
    failure = std::current_exception();
  }

  lock.lock();
  startsEnded_ = attempt;
  if (failure) {
    lastError_ = failure;
    failedStart_ = attempt;
    failedStartError_ = failure;
    services_.reset();
    state_ = State::Failed;
  } else {
    services_ = services;
    state_ = State::Running;
    ++generation_;
  }
  lock.unlock();
  changed_.notify_all();
  if (failure) {
    // Released outside the mutex: a half-built record cleans itself up.
    services.reset();
    std::rethrow_exception(failure);
  }
  return services;
}

void MarlixRuntimeHost::stop() {
  if (MarlixRuntimeServices::onTickThread())
    throw std::logic_error("Marlix runtime cannot be stopped from its tick thread");

  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return state_ != State::Starting && state_ != State::Stopping; });
  if (state_ == State::Stopped) return;

  std::shared_ptr<MarlixRuntimeServices> taken = std::move(services_);
  services_.reset();
  state_ = State::Stopping;
  lock.unlock();

  if (taken) taken->shutdown();

  lock.lock();
  lastError_ = nullptr;
  state_ = State::Stopped;
  lock.unlock();
  changed_.notify_all();
  taken.reset();
}

bool MarlixRuntimeHost::isRunning() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Running && services_ != nullptr;
}

MarlixRuntimeHost::State MarlixRuntimeHost::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string MarlixRuntimeHost::lastError() const {
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    error = lastError_;
  }
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Runtime startup failed";
  }
}

uint64_t MarlixRuntimeHost::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::shared_ptr<MarlixRuntimeServices> MarlixRuntimeHost::currentServices() const {
  std::lock_guard lock(mutex_);
  return services_;
}

MarlixRuntimeHost::Current MarlixRuntimeHost::current() const {
  std::lock_guard lock(mutex_);
  return {services_, generation_};
}

RuntimeAccessScope MarlixRuntimeHost::access() const {
  return RuntimeAccessScope(currentServices(), false);
}
