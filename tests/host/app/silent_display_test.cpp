// A display whose server takes connections and never answers. A host
// started on it once waited in its connection for good, before it took its
// lock, and its watchdog started another beside it every few seconds. Now
// the host holds its lock while it waits (the watchdog sees it and starts
// no other), says that its display did not answer and ends after its
// time-out; the watchdog starts the next one only then.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>

#include "host/core/global.h"
#include "host/platform/named_mutex.h"
#include "loopback_block.h"
#include "sandbox.h"
#include "silent_x_server.h"

namespace {

using hosttest::eventually;
using hosttest::wait_exit;
using namespace std::chrono_literals;

// The host's time-out, and room for a loaded machine.
constexpr auto kDisplayWait = 15s;
constexpr auto kWaitBeyond = 45s;

class SilentDisplay : public ::testing::Test {
 protected:
  SilentDisplay() { std::ofstream(box_.ini_dir() / "TavolyNb.ini") << hosttest::own_block_ini(); }

  void SetUp() override { ASSERT_TRUE(server_.running()); }

  std::vector<std::string> on_display() const { return {"DISPLAY=" + server_.display(), "QT_QPA_PLATFORM=xcb"}; }
  std::string did_not_answer() const {
    return "Tavoly cannot start: its display " + server_.display() + " did not answer within 15 s";
  }

  hosttest::silent_x_server server_;
  hosttest::sandbox box_;
};

TEST_F(SilentDisplay, TheHostHoldsItsLockWhileItWaitsThenSaysSoAndEnds) {
  const pid_t host = box_.start(hosttest::host_program(), {}, on_display());
  ASSERT_TRUE(eventually([&] { return server_.connections() > 0; })) << box_.error_output(host);
  EXPECT_TRUE(platform::mutex_exists(kHostMutexName));
  EXPECT_EQ(wait_exit(host, kDisplayWait + kWaitBeyond), 1) << box_.error_output(host);
  EXPECT_NE(box_.error_output(host).find(did_not_answer()), std::string::npos) << box_.error_output(host);
  EXPECT_FALSE(platform::mutex_exists(kHostMutexName));
}

TEST_F(SilentDisplay, TheWatchdogLeavesAtMostOneHostAtATime) {
  // Quick checks and a short back-off: the old fault left a host behind at each.
  const pid_t watchdog = box_.start(hosttest::watchdog_program(), {},
                                    {on_display()[0], on_display()[1], "TAVOLY_WATCHDOG_TIMING=100,1000,4000"});
  std::size_t most = 0;
  // Until the first host has given up and the next has been started.
  EXPECT_TRUE(eventually(
      [&] {
        most = std::max(most, box_.processes(kHostExecutable).size());
        return box_.error_output(watchdog).find("Started the host (the host has gone)") != std::string::npos;
      },
      kDisplayWait + kWaitBeyond))
      << box_.error_output(watchdog);
  EXPECT_LE(most, 1u) << box_.error_output(watchdog);
  EXPECT_NE(box_.error_output(watchdog).find(did_not_answer()), std::string::npos) << box_.error_output(watchdog);
  ASSERT_EQ(kill(watchdog, SIGTERM), 0);
  EXPECT_EQ(wait_exit(watchdog), 0) << box_.error_output(watchdog);
}

}  // namespace
