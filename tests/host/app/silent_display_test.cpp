// A display whose server takes connections and never answers. A host
// started on it once waited in its connection for good, before it took its
// lock, and its watchdog started another beside it every few seconds. Now
// the host holds its lock while it waits (the watchdog sees it and starts
// no other), says that its display did not answer and ends after its
// time-out. Its watchdog starts no host while the display stays silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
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

// A display that takes connections and never answers: the watchdog starts
// no host while it stays silent (each would hang in its start and give up),
// tries it again less and less often, and says so once.
TEST_F(SilentDisplay, TheWatchdogStartsNoHostWhileItsDisplayStaysSilent) {
  const pid_t watchdog = box_.start(hosttest::watchdog_program(), {},
                                    {on_display()[0], on_display()[1], "TAVOLY_WATCHDOG_TIMING=100,1000,4000"});
  const std::string silent = "takes connections but does not answer";
  std::size_t most = 0;
  const auto hosts_until = [&](const std::function<bool()> &done) {
    return eventually(
        [&] {
          most = std::max(most, box_.processes(kHostExecutable).size());
          return done();
        },
        kDisplayWait + kWaitBeyond);
  };
  EXPECT_TRUE(hosts_until([&] { return box_.error_output(watchdog).find(silent) != std::string::npos; }))
      << box_.error_output(watchdog);
  // Tried again twice more, the display as silent as before.
  const std::size_t tried = server_.connections();
  EXPECT_TRUE(hosts_until([&] { return server_.connections() > tried; })) << box_.error_output(watchdog);
  const std::size_t tried_again = server_.connections();
  EXPECT_TRUE(hosts_until([&] { return server_.connections() > tried_again; })) << box_.error_output(watchdog);
  EXPECT_EQ(most, 0u) << box_.error_output(watchdog);
  const std::string said = box_.error_output(watchdog);
  EXPECT_EQ(said.find(silent, said.find(silent) + 1), std::string::npos) << "said once: " << said;
  ASSERT_EQ(kill(watchdog, SIGTERM), 0);
  EXPECT_EQ(wait_exit(watchdog), 0) << box_.error_output(watchdog);
}

}  // namespace
