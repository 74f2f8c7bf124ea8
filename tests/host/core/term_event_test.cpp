// The stop-event listener with a real event loop and a real named event.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>
#include <unistd.h>

#include "host/core/global.h"
#include "host/platform/named_event.h"
#include "host/core/term_event.h"
#include "sandbox.h"

namespace {

using hosttest::sandbox;
using namespace std::chrono_literals;

class TermEvent : public ::testing::Test {
 protected:
  TermEvent() : app_(argc_, argv_) {}

  // Runs the event loop until the condition holds or the timeout passes.
  template <typename Condition>
  bool run_until(Condition condition, int timeout_ms = static_cast<int>(hosttest::kEventTimeout.count())) {
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeout_ms);
    while (!condition() && deadline.isActive()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return condition();
  }

  bool listening(const char *name) {
    return run_until([name] { return std::filesystem::exists(platform::named_event_path(name)); });
  }

  sandbox box_;
  int argc_ = 1;
  char name_[5] = "test";
  char *argv_[2] = {name_, nullptr};
  QCoreApplication app_;
  QObject owner_;
};

TEST_F(TermEvent, SetByAnotherProcessCallsTheOwnerOnce) {
  term_event listener;
  int calls = 0;
  ASSERT_TRUE(listener.start(&owner_, [&calls] { ++calls; }, "HostTerminate", true));
  ASSERT_TRUE(listening("Global\\HostTerminate"));
  // The setter is another process, as a second copy of the host would be.
  const pid_t setter = box_.start(SET_EVENT_TOOL, {"Global\\HostTerminate"});
  EXPECT_EQ(hosttest::wait_exit(setter), 0);
  EXPECT_TRUE(run_until([&calls] { return calls == 1; }));
  // After the first set the worker has ended: further sets reach nobody.
  EXPECT_TRUE(run_until([&listener] { return !listener.started(); }));
  EXPECT_FALSE(platform::set_named_event("Global\\HostTerminate"));
  listener.terminate();
  EXPECT_EQ(calls, 1);
}

// A watchdog the host has just started takes a moment before it listens for
// its stop event: a host that ends in that moment waits for it, or the
// watchdog would start the host again.
TEST_F(TermEvent, StoppingAWatchdogJustStartedWaitsUntilItListens) {
  EXPECT_FALSE(stop_hestrel()) << "no watchdog runs or was started: nobody to wait for";
  // The watchdog is this process, as good as any that runs.
  note_watchdog_started(getpid());
  std::atomic<bool> stopped{false};
  std::thread watchdog([&] {
    std::this_thread::sleep_for(300ms);  // the watchdog starting up
    platform::named_event event;
    if (event.create("Global\\TavolyHestrelStop")) {
      stopped = event.wait(static_cast<int>(hosttest::kEventTimeout.count())) == platform::wait_result::set;
    }
  });
  EXPECT_TRUE(stop_hestrel());
  watchdog.join();
  EXPECT_TRUE(stopped);
}

// Terminate runs no events: the wake-up's call arrives when the owner's loop
// next runs, and not at all once the owner is gone.
TEST_F(TermEvent, TerminateWakesTheWorkerAndQueuesOneLastCallToTheOwner) {
  for (const bool owner_stays : {true, false}) {
    auto owner = std::make_unique<QObject>();
    term_event listener;
    int calls = 0;
    ASSERT_TRUE(listener.start(owner.get(), [&calls] { ++calls; }, "WatchStop", false));
    ASSERT_TRUE(listening("WatchStop"));
    alarm(5);  // a terminate that waits for the owner's loop hangs: end the test here
    listener.terminate();  // returns long before the worker's ten-second slice
    alarm(0);
    EXPECT_FALSE(listener.started());
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(std::filesystem::exists(platform::named_event_path("WatchStop")));
    if (!owner_stays) owner.reset();
    run_until([] { return false; }, 100);
    EXPECT_EQ(calls, owner_stays ? 1 : 0) << owner_stays;
  }
}

TEST_F(TermEvent, TerminateWithoutStartReturnsAtOnce) {
  term_event listener;
  listener.terminate();
  EXPECT_FALSE(listener.started());
}

TEST_F(TermEvent, WorkerEndsWhenItsEventCannotBeMade) {
  platform::named_event taken;
  ASSERT_TRUE(taken.create("Global\\Busy"));
  term_event listener;
  int calls = 0;
  ASSERT_TRUE(listener.start(&owner_, [&calls] { ++calls; }, "Busy", true));
  EXPECT_TRUE(run_until([&listener] { return !listener.started(); }));
  listener.terminate();
  EXPECT_EQ(calls, 0);
}

}  // namespace
