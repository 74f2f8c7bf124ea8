// The host program started for real: one copy at a time, the take-over, the
// stop request, the watchdog beside it and a start-up failure.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "host/platform/named_event.h"
#include "host/platform/named_mutex.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::sandbox;
using hosttest::wait_exit;
using hosttest::wait_gone;
using namespace std::chrono_literals;

constexpr char kHostTerminate[] = "Global\\TavolyNBTerminate";

class HostProcess : public ::testing::Test {
 protected:
  HostProcess() { setenv("TAVOLY_WATCHDOG_TIMING", "100,60000,60000", 1); }

  // Starts a host and waits until it listens for its terminate event.
  pid_t start_host(const std::vector<std::string> &arguments = {},
                   const std::vector<std::string> &env = {}) {
    const pid_t pid = box_.start(hosttest::host_program(), arguments, env);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(eventually([] { return fs::exists(platform::named_event_path(kHostTerminate)); }, 20s))
        << box_.error_output(pid);
    return pid;
  }

  int run_to_end(const std::vector<std::string> &arguments, const std::vector<std::string> &env = {}) {
    const pid_t pid = box_.start(hosttest::host_program(), arguments, env);
    const std::optional<int> status = wait_exit(pid, 20s);
    EXPECT_TRUE(status.has_value());
    last_errors_ = box_.error_output(pid);
    return status.value_or(-2);
  }

  bool watchdog_running() const { return !box_.processes("tavolyhestrel").empty(); }

  sandbox box_;
  std::string last_errors_;
};

TEST_F(HostProcess, SecondCopyEndsAtOnceAndTheFirstRunsOn) {
  const pid_t first = start_host();
  EXPECT_EQ(run_to_end({}), 0);
  EXPECT_EQ(last_errors_.find("Tavoly"), std::string::npos) << last_errors_;
  EXPECT_FALSE(wait_exit(first, 200ms).has_value());  // still running
  EXPECT_EQ(box_.processes("tavolynb").size(), 1u);
}

TEST_F(HostProcess, ShutdownWordEndsTheRunningCopyAndItsWatchdog) {
  const pid_t first = start_host();
  ASSERT_TRUE(eventually([this] { return watchdog_running(); }, 10s));
  const std::vector<pid_t> watchdogs = box_.processes("tavolyhestrel");
  ASSERT_EQ(watchdogs.size(), 1u);
  EXPECT_EQ(run_to_end({"NOMIN", "/SHUTDOWN", "-force"}), 0);
  EXPECT_EQ(wait_exit(first, 10s), 0);
  // The host tells its watchdog on an orderly end, so nobody starts it again.
  EXPECT_TRUE(wait_gone(watchdogs[0], 10s));
  EXPECT_FALSE(platform::mutex_exists("Global\\TavolyNb"));
}

TEST_F(HostProcess, ForceTakesOverFromTheRunningCopy) {
  const pid_t first = start_host();
  ASSERT_TRUE(eventually([this] { return watchdog_running(); }, 10s));
  const pid_t old_watchdog = box_.processes("tavolyhestrel").at(0);
  const pid_t second = box_.start(hosttest::host_program(), {"-Force"}, {"TAVOLY_TAKEOVER_WAIT_MS=200"});
  EXPECT_EQ(wait_exit(first, 20s), 0);
  EXPECT_TRUE(wait_gone(old_watchdog, 10s));
  // The new copy holds the instance and listens; a watchdog runs beside it.
  ASSERT_TRUE(eventually([] { return fs::exists(platform::named_event_path(kHostTerminate)); }, 20s));
  EXPECT_FALSE(wait_exit(second, 100ms).has_value()) << box_.error_output(second);
  EXPECT_TRUE(platform::mutex_exists("Global\\TavolyNb"));
  EXPECT_TRUE(eventually([this] { return watchdog_running(); }, 10s));
}

TEST_F(HostProcess, ForceGivesUpWhenTheHolderDoesNotStop) {
  platform::named_mutex holder;
  ASSERT_EQ(holder.create("Global\\TavolyNb"), platform::mutex_result::acquired);
  EXPECT_EQ(run_to_end({"-force"}, {"TAVOLY_TAKEOVER_WAIT_MS=10"}), 1);
  EXPECT_NE(last_errors_.find("Could not shut down Tavoly"), std::string::npos) << last_errors_;
  EXPECT_FALSE(watchdog_running());
}

TEST_F(HostProcess, WrongTypeInTheSettingsEndsWithTheValueNamed) {
  std::ofstream(box_.registry()) << "\"POSID\"=\"1\"\n\"McastPort\"=\"12345\"\n";
  EXPECT_EQ(run_to_end({}), 1);
  EXPECT_NE(last_errors_.find("Tavoly Interface program can not run for this user : "), std::string::npos)
      << last_errors_;
  EXPECT_NE(last_errors_.find("\"McastPort\""), std::string::npos) << last_errors_;
  // The instance is free again for the next start.
  EXPECT_FALSE(platform::mutex_exists("Global\\TavolyNb"));
}

TEST_F(HostProcess, StartWritesTheStateAndCreatesTheDataFolders) {
  const pid_t host = start_host();
  EXPECT_TRUE(fs::is_directory(box_.data_dir() / "data"));
  std::ifstream in(box_.registry());
  const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(key, "\"State\"=dword:00000000\n");
  ASSERT_TRUE(platform::set_named_event(kHostTerminate));
  EXPECT_EQ(wait_exit(host, 10s), 0);
}

TEST_F(HostProcess, DataFolderThatCannotBeMadeIsReportedAndTheHostGoesOn) {
  std::ofstream(box_.root() / "plain-file") << "x";
  const std::string folder = (box_.root() / "plain-file" / "data").string();
  const pid_t host = start_host({}, {"TAVOLY_DATA_DIR=" + folder});
  ASSERT_TRUE(platform::set_named_event(kHostTerminate));
  EXPECT_EQ(wait_exit(host, 10s), 0);
  EXPECT_NE(box_.error_output(host).find("Could not create Tavoly data directory (" + folder + "/)"),
            std::string::npos)
      << box_.error_output(host);
}

}  // namespace
