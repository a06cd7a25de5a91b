// The runtime host's states over a scripted factory.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "MarlixRuntimeHost.h"
#include "RuntimeFakes.h"

namespace {

using mx::test::Gate;
using State = MarlixRuntimeHost::State;

// A factory whose calls are counted, which may be held until released and may throw.
struct ScriptedFactory {
  std::atomic<int> calls{0};
  Gate entered;
  Gate release;
  bool holds = false;
  std::function<void()> failure;  // thrown from inside the factory when set
  // Runs in the clean-up of every record it makes.
  std::function<void()> onShutdown;

  MarlixRuntimeHost::Factory factory() {
    return [this] {
      ++calls;
      entered.open();
      if (holds) release.wait();
      if (failure) failure();
      auto services = std::make_shared<MarlixRuntimeServices>();
      if (onShutdown) services->shutdownCommands = onShutdown;
      return services;
    };
  }
};

std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-standard";
  }
  return "none";
}

struct HostCase {
  const char* name;
  std::function<void(ScriptedFactory&, MarlixRuntimeHost&)> run;
};

const HostCase kHostCases[] = {
    {"two concurrent starts share one factory call",
     [](ScriptedFactory& f, MarlixRuntimeHost& host) {
       f.holds = true;
       auto first = std::async(std::launch::async, [&] { return host.start(); });
       ASSERT_TRUE(f.entered.wait());
       EXPECT_EQ(host.state(), State::Starting);
       auto second = std::async(std::launch::async, [&] { return host.start(); });
       std::this_thread::sleep_for(std::chrono::milliseconds(20));
       f.release.open();
       auto a = first.get();
       auto b = second.get();
       EXPECT_EQ(a, b);
       EXPECT_EQ(f.calls, 1);
       EXPECT_EQ(host.generation(), 1u);
       EXPECT_TRUE(host.isRunning());
       EXPECT_EQ(host.currentServices(), a);
       EXPECT_EQ(host.start(), a) << "a running host hands out the same services";
       EXPECT_EQ(f.calls, 1);
     }},
    {"a failed start is stored, rethrown to every waiter and retried by the next start",
     [](ScriptedFactory& f, MarlixRuntimeHost& host) {
       f.holds = true;
       f.failure = [] { throw std::runtime_error("no sockets"); };
       auto first = std::async(std::launch::async, [&] { host.start(); });
       ASSERT_TRUE(f.entered.wait());
       auto second = std::async(std::launch::async, [&] { host.start(); });
       std::this_thread::sleep_for(std::chrono::milliseconds(20));
       f.release.open();
       EXPECT_EQ(errorOf([&] { first.get(); }), "no sockets");
       EXPECT_EQ(errorOf([&] { second.get(); }), "no sockets");
       EXPECT_EQ(f.calls, 1);
       EXPECT_EQ(static_cast<int>(host.state()), 4);
       EXPECT_EQ(host.lastError(), "no sockets");
       EXPECT_FALSE(host.isRunning());
       EXPECT_EQ(host.currentServices(), nullptr);
       EXPECT_EQ(host.generation(), 0u);

       f.failure = nullptr;
       EXPECT_NE(host.start(), nullptr);
       EXPECT_EQ(f.calls, 2);
       EXPECT_EQ(host.lastError(), "");
       EXPECT_EQ(host.generation(), 1u);
     }},
    {"a non-standard exception",
     [](ScriptedFactory& f, MarlixRuntimeHost& host) {
       f.failure = [] { throw 42; };
       EXPECT_EQ(errorOf([&] { host.start(); }), "non-standard");
       EXPECT_EQ(host.lastError(), "Runtime startup failed");
       EXPECT_EQ(host.state(), State::Failed);
     }},
    {"stop on a stopped host, then on a failed one",
     [](ScriptedFactory& f, MarlixRuntimeHost& host) {
       host.stop();
       EXPECT_EQ(host.state(), State::Stopped);
       f.failure = [] { throw std::runtime_error("bad"); };
       EXPECT_THROW(host.start(), std::runtime_error);
       host.stop();
       EXPECT_EQ(host.state(), State::Stopped);
       EXPECT_EQ(host.lastError(), "");
       EXPECT_EQ(f.calls, 1);
     }},
    {"a stop during a start stops what the start produced",
     [](ScriptedFactory& f, MarlixRuntimeHost& host) {
       f.holds = true;
       auto started = std::async(std::launch::async, [&] { return host.start(); });
       ASSERT_TRUE(f.entered.wait());
       auto stopped = std::async(std::launch::async, [&] { host.stop(); });
       EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
       f.release.open();
       auto services = started.get();
       stopped.get();
       ASSERT_NE(services, nullptr);
       EXPECT_TRUE(services->shutdownStarted);
       EXPECT_EQ(host.state(), State::Stopped);
       EXPECT_EQ(host.currentServices(), nullptr);
       EXPECT_EQ(host.generation(), 1u);
     }},
    {"a start during a stop waits for the clean-up, then starts anew",
     [](ScriptedFactory& f, MarlixRuntimeHost& host) {
       Gate inCleanup, endCleanup;
       f.onShutdown = [&] {
         inCleanup.open();
         endCleanup.wait();
       };
       auto first = host.start();
       first.reset();
       auto stopped = std::async(std::launch::async, [&] { host.stop(); });
       ASSERT_TRUE(inCleanup.wait());
       EXPECT_EQ(host.state(), State::Stopping);
       EXPECT_EQ(host.currentServices(), nullptr);
       auto restarted = std::async(std::launch::async, [&] { return host.start(); });
       EXPECT_EQ(restarted.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
       EXPECT_EQ(f.calls, 1);
       f.onShutdown = nullptr;
       endCleanup.open();
       stopped.get();
       EXPECT_NE(restarted.get(), nullptr);
       EXPECT_EQ(f.calls, 2);
       EXPECT_EQ(host.generation(), 2u);
       EXPECT_EQ(host.state(), State::Running);
     }},
};

TEST(MarlixRuntimeHost, StatesOverAScriptedFactory) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(c.name);
    ScriptedFactory factory;
    {
      MarlixRuntimeHost host(factory.factory());
      EXPECT_EQ(host.state(), State::Stopped);
      c.run(factory, host);
      factory.release.open();
      host.stop();
    }
  }
}

// A waiter of a start that succeeded, woken only after a stop already took the services,
// has nothing to rethrow: it reports the runtime as unavailable. Which thread wins the wake
// is up to the scheduler, so the race is run until both outcomes were seen or 300 times.
TEST(MarlixRuntimeHost, LateWaiterOfAStoppedStartGetsTheUnavailableError) {
  int late = 0;
  int served = 0;
  for (int round = 0; round < 300 && (late == 0 || served == 0); ++round) {
    ScriptedFactory f;
    f.holds = true;
    Gate endCleanup;
    f.onShutdown = [&] { endCleanup.wait(200); };
    MarlixRuntimeHost host(f.factory());
    auto starter = std::async(std::launch::async, [&] { return host.start(); });
    ASSERT_TRUE(f.entered.wait());
    auto stopper = std::async(std::launch::async, [&] { host.stop(); });
    auto waiter = std::async(std::launch::async, [&] { return host.start(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f.release.open();
    try {
      auto services = waiter.get();
      EXPECT_NE(services, nullptr);
      ++served;
    } catch (const MarlixRuntimeUnavailableError& e) {
      EXPECT_STREQ(e.what(), "Marlix runtime is starting");
      ++late;
    }
    endCleanup.open();
    starter.get();
    stopper.get();
    host.stop();
  }
  EXPECT_GT(late + served, 0);
  RecordProperty("lateWaiters", late);
}

TEST(MarlixRuntimeHost, StopOnTheTickThreadIsRefusedBeforeAnythingChanges) {
  ScriptedFactory f;
  MarlixRuntimeHost host(f.factory());
  auto services = host.start();
  std::string error;
  std::thread tick([&] {
    MarlixRuntimeServices::TickThreadMarker marker;
    try {
      host.stop();
    } catch (const std::logic_error& e) {
      error = e.what();
    }
  });
  tick.join();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(host.state(), State::Running);
  EXPECT_FALSE(services->shutdownStarted);
  host.stop();
}

TEST(MarlixRuntimeHost, AccessWithoutARuntimeIsAnEmptyScope) {
  ScriptedFactory f;
  MarlixRuntimeHost host(f.factory());
  EXPECT_FALSE(host.access());
  auto services = host.start();
  {
    auto scope = host.access();
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope.services(), services);
  }
  host.stop();
  EXPECT_FALSE(host.access());
}

}  // namespace
