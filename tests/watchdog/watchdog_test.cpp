// The watchdog: its back-off rule, and the real program starting the host,
// starting it again after every kill within its period, spacing the starts
// of a host that does not come up, logging each start, telling its host by
// the host's lock rather than by a process name, and ending on its stop
// event, a signal, or the end of its desktop session (not on a server
// that only refuses clients).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "host/core/global.h"
#include "host/platform/named_event.h"
#include "host/platform/named_mutex.h"
#include "loopback_block.h"
#include "sandbox.h"
#include "watchdog/hestrel.h"
#include "x_session.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::sandbox;
using hosttest::wait_exit;
using hosttest::wait_gone;
using namespace std::chrono_literals;

constexpr char kWatchdogStop[] = "Global\\TavolyHestrelStop";

TEST(WatchdogInterval, DoublesFromThePeriodUpToTheMaximum) {
  const hestrel_timing timing;  // 1 s first, 10 s period, 30 min at most
  struct step {
    int interval;
    bool seen;
    int next;
  };
  const step steps[] = {
      {1000, true, 10000},       {1000, false, 10000},      {10000, false, 20000},
      {20000, false, 40000},     {1280000, false, 1800000}, {1800000, false, 1800000},
      {1800000, true, 10000},    {2147483647, false, 1800000},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.interval);
    EXPECT_EQ(next_check_interval(s.interval, s.seen, timing), s.next);
  }
}

class WatchdogProcess : public ::testing::Test {
 protected:
  WatchdogProcess() { std::ofstream(box_.ini_dir() / "TavolyNb.ini") << hosttest::own_block_ini(); }

  void TearDown() override {
    platform::set_named_event("Global\\TavolyNBTerminate");
    platform::set_named_event(kWatchdogStop);
  }

  pid_t start_watchdog(const std::string &program, const char *timing, const std::vector<std::string> &arguments = {},
                       std::vector<std::string> environment = {}) {
    environment.push_back(std::string("TAVOLY_WATCHDOG_TIMING=") + timing);
    const pid_t pid = box_.start(program, arguments, environment);
    EXPECT_TRUE(eventually([] { return fs::exists(platform::named_event_path(kWatchdogStop)); }, 10s));
    return pid;
  }

  // The lines of the watchdog's log file that contain "text".
  std::vector<std::string> log_lines(const std::string &text) const {
    std::istringstream in(hosttest::read_file(box_.data_dir() / hestrel_log::kFileName));
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  std::string whole_log() const { return hosttest::read_file(box_.data_dir() / hestrel_log::kFileName); }

  // The process that holds the host's lock, from the kernel's list of locks
  // ("1: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"); -1 when none does.
  // Only an exclusive lock is the host's: the watchdog looks with a shared
  // one held for an instant.
  pid_t host_holding_its_lock() const {
    struct stat lock {};
    if (stat((box_.root() / "run" / "global" / "TavolyNb.lock").c_str(), &lock) != 0) return -1;
    const std::string inode = ":" + std::to_string(lock.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, kind, mode, access, file;
      pid_t pid = -1;
      if (fields >> number >> kind >> mode >> access >> pid >> file && kind == "FLOCK" && access == "WRITE" &&
          file.ends_with(inode)) {
        return pid;
      }
    }
    return -1;
  }

  sandbox box_;
};

TEST_F(WatchdogProcess, StartsTheHostAndStartsItAgainAfterItIsKilled) {
  // A started host has a second or two to come up before another is started,
  // which would find it and end, or take its place as it ends.
  setenv("TAVOLY_WATCHDOG_TIMING", "100,1000,4000", 1);  // also for the host's own test of it
  const pid_t watchdog = start_watchdog(hosttest::watchdog_program(), "100,1000,4000");
  ASSERT_TRUE(eventually([this] { return host_holding_its_lock() > 0; }, 20s));
  const pid_t host = host_holding_its_lock();
  // The host finds the watchdog running and starts no second one.
  EXPECT_EQ(box_.processes("tavolyhestrel").size(), 1u);

  kill(host, SIGKILL);
  ASSERT_TRUE(wait_gone(host, 5s));
  ASSERT_TRUE(eventually(
      [this, host] {
        const std::vector<pid_t> now = box_.processes("tavolynb");
        return now.size() == 1 && now[0] != host;
      },
      20s));

  // An orderly end of the host stops the watchdog with it.
  // (The killed host left its event's socket behind; the new one takes it over.)
  ASSERT_TRUE(eventually([] { return platform::set_named_event("Global\\TavolyNBTerminate"); }, 20s));
  EXPECT_EQ(wait_exit(watchdog, 10s), 0);
  EXPECT_TRUE(eventually([this] { return box_.processes("tavolynb").empty(); }, 10s));
}

// A host that is killed soon after it came up, again and again: each time
// the watchdog starts it again within its check period, says why, and does
// not back off, for the host had come up. (A host that comes up slowly may
// be started twice; the second one ends at once.)
TEST_F(WatchdogProcess, StartsEveryKilledHostAgainWithinItsPeriod) {
  constexpr auto kPeriod = 2s;
  constexpr std::size_t kKills = 4;
  const pid_t watchdog = start_watchdog(hosttest::watchdog_program(), "100,2000,600000");
  for (std::size_t kills = 0;; ++kills) {
    SCOPED_TRACE(kills);
    ASSERT_TRUE(eventually([&] { return log_lines("The host is up").size() == kills + 1; }, 60s)) << whole_log();
    // A host slow to come up was started twice: the one host is killed once
    // the other has found it and ended (killed earlier, the other takes its
    // place, and no host is gone).
    ASSERT_TRUE(eventually([&] { return box_.processes("tavolynb").size() == 1u; }, 60s)) << whole_log();
    const pid_t host = host_holding_its_lock();
    ASSERT_GT(host, 0);
    if (kills == kKills) break;
    kill(host, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return log_lines("(the host has gone)").size() == kills + 1; }, 60s))
        << whole_log();
    // Timers run late on a loaded machine; a back-off would double from 4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, kPeriod + 8s);
  }
  EXPECT_EQ(log_lines("Started the host (no host runs); next start in 2.0 s unless it comes up").size(), 1u)
      << whole_log();
  const std::vector<std::string> gone = log_lines("(the host has gone)");
  ASSERT_EQ(gone.size(), kKills) << whole_log();
  for (const std::string &line : gone) EXPECT_NE(line.find("next start in 4.0 s unless it comes up"), std::string::npos) << line;
  // The killed hosts left their event's socket behind; the last one takes it over.
  ASSERT_TRUE(eventually([] { return platform::set_named_event("Global\\TavolyNBTerminate"); }, 20s));
  EXPECT_EQ(wait_exit(watchdog, 30s), 0);
}

// A host whose start fails (a setting of the wrong type in its key, after
// a kill): its end is no orderly stop. The watchdog goes on starting it,
// less and less often, and its end says that the terminal did not stop in
// order.
TEST_F(WatchdogProcess, AHostWhoseStartFailsIsStartedAgainLessAndLessOften) {
  std::ofstream(box_.registry()) << "\"POSID\"=\"1\"\n\"SlowKeys\"=\"yes\"\n";
  const pid_t watchdog = start_watchdog(hosttest::watchdog_program(), "100,400,1600");
  ASSERT_TRUE(eventually([&] { return !log_lines("did not come up); next start in 1.6 s").empty(); }, 120s))
      << whole_log();
  EXPECT_FALSE(wait_exit(watchdog, 0ms).has_value()) << whole_log();
  EXPECT_EQ(log_lines("did not come up); next start in 0.8 s").size(), 1u) << whole_log();
  EXPECT_TRUE(log_lines("The host is up").empty()) << whole_log();

  ASSERT_TRUE(platform::set_named_event(kWatchdogStop, kStopPassesPosInput));
  EXPECT_EQ(wait_exit(watchdog, 60s), 0);
  EXPECT_EQ(log_lines("Watchdog ended without an orderly stop of the terminal: the stop came while its host was "
                      "not up")
                .size(),
            1u)
      << whole_log();
}

// A host that stops answering (stopped, as a hung one is) is ended once
// the longer while has passed, and started again as after a crash.
TEST_F(WatchdogProcess, AHostThatDoesNotAnswerIsEndedAndStartedAgain) {
  const pid_t watchdog = start_watchdog(hosttest::watchdog_program(), "100,500,60000,1000,8000");
  ASSERT_TRUE(eventually([&] { return log_lines("The host is up").size() == 1; }, 60s)) << whole_log();
  const pid_t host = host_holding_its_lock();
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGSTOP), 0);
  ASSERT_TRUE(wait_gone(host, 60s)) << whole_log();
  ASSERT_TRUE(eventually([&] { return log_lines("The host is up").size() == 2; }, 60s)) << whole_log();
  EXPECT_NE(host_holding_its_lock(), host);
  const std::vector<std::string> ended = log_lines("it is ended (SIGKILL) and started again");
  ASSERT_EQ(ended.size(), 1u) << whole_log();
  EXPECT_NE(ended[0].find("The host (pid " + std::to_string(host) + ") has not answered for "), std::string::npos)
      << ended[0];
  EXPECT_EQ(log_lines("Started the host (the host did not answer and was ended)").size(), 1u) << whole_log();

  ASSERT_TRUE(eventually([] { return platform::set_named_event("Global\\TavolyNBTerminate"); }, 20s));
  EXPECT_EQ(wait_exit(watchdog, 30s), 0);
  EXPECT_EQ(log_lines("Watchdog ended").size(), 1u) << whole_log();
  EXPECT_TRUE(log_lines("without an orderly stop").empty()) << whole_log();
}

// A watchdog beside a stand-in host that only notes its start and ends.
class StandInHost : public WatchdogProcess {
 protected:
  StandInHost() {
    fs::create_directories(folder_);
    fs::copy_file(hosttest::watchdog_program(), folder_ / "tavolyhestrel");
    std::ofstream host(folder_ / "tavolynb");
    host << "#!/bin/sh\ndate +%s%3N >> '" << starts_.string() << "'\n";
    host.close();
    fs::permissions(folder_ / "tavolynb", fs::perms::owner_all);
  }

  std::vector<long long> start_times() const {
    std::ifstream in(starts_);
    std::vector<long long> times;
    for (long long t; in >> t;) times.push_back(t);
    return times;
  }

  // The seconds a logged start came after the one before, as the watchdog
  // measured them (the stand-in's own start times would add how long a
  // loaded machine takes to run it); -1 when the line does not say.
  static double since_the_last_start(const std::string &start_line) {
    const std::size_t at = start_line.find("(the host started ");
    double after = -1;
    if (at == std::string::npos || std::sscanf(start_line.c_str() + at, "(the host started %lf s ago", &after) != 1)
      return -1;
    return after;
  }

  // A shell line that holds the host's lock and listens for its stop
  // request, as a host that is up does, for "seconds".
  std::string up_host_line(int seconds) const {
    const fs::path objects = box_.root() / "run" / "global";
    return "exec flock -x '" + (objects / "TavolyNb.lock").string() +
           "' perl -MSocket -e 'unlink $ARGV[0]; socket(my $s, AF_UNIX, SOCK_DGRAM, 0) or die; "
           "bind($s, pack_sockaddr_un($ARGV[0])) or die; sleep " +
           std::to_string(seconds) + "' '" + (objects / "TavolyNBTerminate.event").string() + "'\n";
  }

  const fs::path folder_ = box_.root() / "programs";
  const fs::path starts_ = box_.root() / "starts";
};

TEST_F(StandInHost, BacksOffWhileTheHostStaysAway) {
  const pid_t watchdog = start_watchdog((folder_ / "tavolyhestrel").string(), "200,400,1600");
  ASSERT_TRUE(eventually([&] { return start_times().size() >= 5; }, 30s));
  ASSERT_TRUE(platform::set_named_event(kWatchdogStop));
  EXPECT_EQ(wait_exit(watchdog, 10s), 0);

  // Each start is logged with its reason and the pause before the next one.
  const std::vector<std::string> starts = log_lines("Started the host");
  ASSERT_GE(starts.size(), 5u) << whole_log();

  // Starts come 400, 800, 1600 and again 1600 ms apart: timers may run late
  // on a loaded machine, never early.
  const double expected[] = {0.4, 0.8, 1.6, 1.6};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(since_the_last_start(starts[i + 1]) + 1e-9, expected[i]) << starts[i + 1];
  }
  EXPECT_NE(starts[0].find("(no host runs); next start in 0.4 s"), std::string::npos) << starts[0];
  const char *pauses[] = {"0.8 s", "1.6 s", "1.6 s", "1.6 s"};
  for (std::size_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::regex_search(starts[i], std::regex(R"(\(the host started \d+\.\d s ago did not come up\); )"
                                                        R"(next start in )" +
                                                        std::string(pauses[i - 1]))))
        << starts[i];
  }
  EXPECT_NE(box_.error_output(watchdog).find("Watchdog: Started the host (no host runs)"), std::string::npos)
      << box_.error_output(watchdog);
}

// After starts that failed, a host that comes up runs a short while only,
// shorter than the pause the failures have grown to: its end is seen within
// the check period and it is started again at once, with the back-off begun
// anew.
TEST_F(StandInHost, AHostThatCameUpIsStartedAgainWithinThePeriodAfterFailedStarts) {
  // The fifth start comes up for 2 s, as a host would that is killed soon
  // after it started.
  std::ofstream(folder_ / "tavolynb") << "#!/bin/sh\ndate +%s%3N >> '" << starts_.string() << "'\n"
                                      << "[ \"$(wc -l < '" << starts_.string() << "')\" -eq 5 ] && "
                                      << up_host_line(2);
  const pid_t watchdog = start_watchdog((folder_ / "tavolyhestrel").string(), "100,500,16000");
  ASSERT_TRUE(eventually([&] { return start_times().size() >= 6; }, 60s)) << whole_log();
  ASSERT_TRUE(platform::set_named_event(kWatchdogStop));
  EXPECT_EQ(wait_exit(watchdog, 10s), 0);

  // Starts 1 to 5 back off (0.5, 1, 2, 4 s); the sixth follows the 2 s the
  // host ran by at most the period, not after the 8 s the back-off had reached.
  const std::vector<long long> times = start_times();
  EXPECT_LT(times[5] - times[4], 2000 + 500 + 3000);  // room for a loaded machine
  EXPECT_EQ(log_lines("The host is up").size(), 1u) << whole_log();
  const std::vector<std::string> starts = log_lines("Started the host");
  ASSERT_GE(starts.size(), 6u) << whole_log();
  // The pause before the fifth start as the watchdog measured it.
  EXPECT_GE(since_the_last_start(starts[4]) + 1e-9, 4.0) << starts[4];
  EXPECT_NE(starts[4].find("next start in 8.0 s"), std::string::npos) << starts[4];
  EXPECT_NE(starts[5].find("(the host has gone); next start in 1.0 s"), std::string::npos) << starts[5];
}

// The log is moved aside once past its limit, so the watchdog keeps at most
// twice that however long it runs.
TEST_F(StandInHost, KeepsItsLogBounded) {
  fs::create_directories(box_.data_dir());
  const std::string old_log(static_cast<std::size_t>(hestrel_log::kLimit) + 1, 'x');
  std::ofstream(box_.data_dir() / hestrel_log::kFileName) << old_log;
  const pid_t watchdog = start_watchdog((folder_ / "tavolyhestrel").string(), "100,60000,60000");
  ASSERT_TRUE(eventually([&] { return !log_lines("Started the host").empty(); }, 10s)) << box_.error_output(watchdog);
  EXPECT_EQ(hosttest::read_file(box_.data_dir() / hestrel_log::kBackupName), old_log);
  EXPECT_LT(fs::file_size(box_.data_dir() / hestrel_log::kFileName), 4096u);
}

// Another account's or another installation's host has the same name.
TEST_F(StandInHost, ProcessOfTheHostsNameWithoutItsLockDoesNotCount) {
  const fs::path elsewhere = box_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file("/bin/sleep", elsewhere / "tavolynb");
  const pid_t decoy = box_.start((elsewhere / "tavolynb").string(), {"60"});
  ASSERT_TRUE(eventually([this] { return !box_.processes("tavolynb").empty(); }, 5s));
  start_watchdog((folder_ / "tavolyhestrel").string(), "100,60000,60000");
  EXPECT_TRUE(eventually([&] { return !start_times().empty(); }, 10s));
  kill(decoy, SIGKILL);
}

TEST_F(StandInHost, StartsTheHostWithTheArgumentsAfterTheMark) {
  std::ofstream(folder_ / "tavolynb") << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << starts_.string() << "'\n";
  start_watchdog((folder_ / "tavolyhestrel").string(), "100,60000,60000",
                 {"--", "-L=../lib", "two words", "--"});
  EXPECT_TRUE(eventually([&] { return hosttest::read_file(starts_) == "-L=../lib|two words|--|"; }, 10s))
      << hosttest::read_file(starts_);
}

// /shutdown just after the watchdog started a host that is slow to take its
// lock: the watchdog ends only once that host has it, so /shutdown, which
// waits for the watchdog first, finds the host and stops it too. Nothing is
// left running.
TEST_F(StandInHost, ShutdownStopsAHostTheWatchdogStartedAMomentBefore) {
  // The host's process id, the same before and after the exec.
  const fs::path host_pid = box_.root() / "host.pid";
  std::ofstream(folder_ / "tavolynb") << "#!/bin/sh\necho $$ > '" << host_pid.string() << "'\ndate +%s%3N >> '"
                                      << starts_.string() << "'\nsleep 1\nexec '" << hosttest::host_program()
                                      << "' \"$@\"\n";
  const pid_t watchdog = start_watchdog((folder_ / "tavolyhestrel").string(), "100,60000,60000");
  ASSERT_TRUE(eventually([&] { return !start_times().empty(); }, 20s));
  const pid_t host = std::stoi(hosttest::read_file(host_pid));
  ASSERT_EQ(host_holding_its_lock(), -1) << "the host took its lock before the test could ask";
  const pid_t shutdown = box_.start(hosttest::host_program(), {"/shutdown"});
  EXPECT_EQ(wait_exit(shutdown, 60s), 0);
  EXPECT_TRUE(wait_gone(watchdog, 20s));
  EXPECT_TRUE(wait_gone(host, 30s)) << "the host the watchdog started runs on";
  EXPECT_EQ(start_times().size(), 1u);
  if (kill(host, 0) == 0) kill(host, SIGKILL);  // the old fault: nobody else would end it
}

// /shutdown while no host runs (it was killed a moment ago, and the
// watchdog has not started it again): what the POS wrote meanwhile waits in
// its port, so the watchdog starts a host that takes it (here slow to come
// up), and /shutdown stops that host in order once it is up. A second
// /shutdown meanwhile says that a stop is under way. Nothing is left.
TEST_F(StandInHost, ShutdownWhileNoHostRunsStartsOneToPassOnThePosInput) {
  const fs::path host_pid = box_.root() / "host.pid";
  std::ofstream(folder_ / "tavolynb") << "#!/bin/sh\necho $$ > '" << host_pid.string() << "'\ndate +%s%3N >> '"
                                      << starts_.string() << "'\nsleep 2\nexec '" << hosttest::host_program()
                                      << "' \"$@\"\n";
  // Its own first look for a host is a minute away.
  const pid_t watchdog = start_watchdog((folder_ / "tavolyhestrel").string(), "60000,60000,60000");
  const auto shutdown = [this] {
    return box_.start("/bin/sh", {"-c", "exec \"$0\" /shutdown 1>&2", hosttest::host_program()});
  };
  const pid_t first = shutdown();
  ASSERT_TRUE(eventually([&] { return !start_times().empty(); }, 20s)) << whole_log();
  EXPECT_EQ(log_lines("Stop requested while no host runs: a host is started to pass on what the POS wrote").size(),
            1u)
      << whole_log();
  const pid_t second = shutdown();
  EXPECT_EQ(wait_exit(second, 30s), 0);
  EXPECT_NE(box_.error_output(second).find("A stop of the Tavoly terminal is under way"), std::string::npos)
      << box_.error_output(second);

  EXPECT_EQ(wait_exit(first, 90s), 0);
  EXPECT_NE(box_.error_output(first).find("Stopping the Tavoly terminal: no host ran, so its watchdog started one"),
            std::string::npos)
      << box_.error_output(first);
  const pid_t host = std::stoi(hosttest::read_file(host_pid));
  EXPECT_TRUE(wait_gone(watchdog, 20s));
  EXPECT_TRUE(wait_gone(host, 60s)) << "the host started for the stop runs on";
  EXPECT_EQ(start_times().size(), 1u);
  EXPECT_TRUE(eventually([this] { return box_.processes("tavolyhestrel").empty(); }, 20s));
  EXPECT_FALSE(platform::mutex_exists("Global\\TavolyNb"));
}

// A stand-in host's watchdog on a desktop session of the test's own.
class StandInHostOnASession : public StandInHost {
 protected:
  // The watchdog on the session's display, whose first host start is up
  // until it is killed (with its group), as a running host.
  void start_on_session(pid_t &watchdog, pid_t &host) {
    ASSERT_TRUE(session_.running()) << "Xvfb and openbox are needed";
    std::ofstream(folder_ / "tavolynb") << "#!/bin/sh\ndate +%s%3N >> '" << starts_.string() << "'\n"
                                        << "[ \"$(wc -l < '" << starts_.string() << "')\" -eq 1 ] && "
                                        << up_host_line(600);
    watchdog =
        start_watchdog((folder_ / "tavolyhestrel").string(), "100,200,60000", {}, {"DISPLAY=" + session_.display()});
    ASSERT_TRUE(eventually([&] { return log_lines("The host is up").size() == 1; }, 30s)) << whole_log();
    host = host_holding_its_lock();
    ASSERT_GT(host, 0);
  }

  hosttest::x_session session_;
};

// The desktop session ends while the host is away (gone without its
// orderly stop, which would have ended the watchdog): with the display the
// watchdog was started on gone, a host could not run, and the watchdog
// ends instead of starting one.
TEST_F(StandInHostOnASession, EndsInsteadOfStartingAHostOnceItsDisplayHasGone) {
  pid_t watchdog = -1;
  pid_t host = -1;
  ASSERT_NO_FATAL_FAILURE(start_on_session(watchdog, host));

  ASSERT_TRUE(session_.end_server());
  kill(-host, SIGKILL);  // its group: the lock's holder and its sleep
  EXPECT_EQ(wait_exit(watchdog, 30s), 0) << whole_log();
  EXPECT_EQ(start_times().size(), 1u) << whole_log();
  EXPECT_EQ(log_lines("The display " + session_.display() +
                      " has gone (the desktop session ended; the host has gone): no host is started, the watchdog ends")
                .size(),
            1u)
      << whole_log();
}

// The session's server lives but refuses every further client (its client
// table full): no session's end. The watchdog starts the host again as
// after any loss, and runs on.
TEST_F(StandInHostOnASession, ALiveServerThatRefusesClientsIsNotTheSessionsEnd) {
  pid_t watchdog = -1;
  pid_t host = -1;
  ASSERT_NO_FATAL_FAILURE(start_on_session(watchdog, host));

  const hosttest::full_client_table full(session_.display());
  ASSERT_TRUE(full.full());
  kill(-host, SIGKILL);
  ASSERT_TRUE(eventually([&] { return start_times().size() >= 2; }, 30s)) << whole_log();
  EXPECT_FALSE(wait_exit(watchdog, 0ms).has_value()) << whole_log();
  EXPECT_EQ(log_lines("The display ").size(), 0u) << whole_log();
  EXPECT_EQ(log_lines("Started the host (the host has gone)").size(), 1u) << whole_log();
}

// The session's server stops answering (hung) while the host is away: a
// host started then waits for its display in vain and ends (the stand-in
// holds its lock a second, as the host does its 15 s), again and again all
// night. None is started while the display stays silent; the watchdog says
// so once and starts the host once the display answers again.
TEST_F(StandInHostOnASession, StartsNoHostWhileItsDisplayStaysSilent) {
  pid_t watchdog = -1;
  pid_t host = -1;
  ASSERT_NO_FATAL_FAILURE(start_on_session(watchdog, host));
  const fs::path lock = box_.root() / "run" / "global" / "TavolyNb.lock";
  std::ofstream(folder_ / "tavolynb") << "#!/bin/sh\ndate +%s%3N >> '" << starts_.string() << "'\n"
                                      << "exec flock -x '" << lock.string() << "' sleep 1\n";

  ASSERT_TRUE(session_.stop_server());
  kill(-host, SIGKILL);
  const std::string silent = "The display " + session_.display() + " takes connections but does not answer";
  ASSERT_TRUE(eventually([&] { return !log_lines(silent).empty(); }, 60s)) << whole_log();
  // Its tries 0.2, 0.4, 0.8 and 1.6 s apart start nothing and say nothing more.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(start_times().size(), 1u) << whole_log();
  EXPECT_EQ(log_lines(silent).size(), 1u) << whole_log();
  EXPECT_NE(log_lines(silent)[0].find("(the host has gone): no host is started while it stays silent; it is tried "
                                      "again after 0.2 s, then less often, up to every 60.0 s"),
            std::string::npos)
      << whole_log();

  ASSERT_TRUE(session_.continue_server());
  ASSERT_TRUE(eventually([&] { return start_times().size() >= 2; }, 60s)) << whole_log();
  EXPECT_EQ(log_lines("The display " + session_.display() + " answers again after ").size(), 1u) << whole_log();
  EXPECT_FALSE(wait_exit(watchdog, 0ms).has_value()) << whole_log();
}

// A window of the test that stands for the POS: what is typed into it.
class pos_window {
 public:
  explicit pos_window(const std::string &display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 100, 0, 0, 0xFFFFFF);
    XStoreName(display_, window_, "POS");
    XSelectInput(display_, window_, KeyPressMask);
    XMapWindow(display_, window_);
    XFlush(display_);
  }
  ~pos_window() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  pos_window(const pos_window &) = delete;
  pos_window &operator=(const pos_window &) = delete;

  unsigned long window() const { return window_; }
  // What has been typed into it so far.
  const std::string &text() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != KeyPress) continue;
      char bytes[8];
      const int length = XLookupString(&event.xkey, bytes, sizeof bytes, nullptr, nullptr);
      text_.append(bytes, static_cast<std::size_t>(std::max(length, 0)));
    }
    return text_;
  }

 private:
  Display *display_;
  Window window_ = 0;
  std::string text_;
};

// The X server's own keyboard device (not one of XTest's, which the server
// never lets be attached anew), typed on through XTest as a real one.
class server_keyboard {
 public:
  explicit server_keyboard(const std::string &display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
      if (devices[i].use == XISlaveKeyboard && std::string(devices[i].name) == "Xvfb keyboard") id_ = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    if (id_ != 0) device_ = XOpenDevice(display_, static_cast<XID>(id_));
  }
  ~server_keyboard() {
    if (device_ != nullptr) XCloseDevice(display_, device_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  server_keyboard(const server_keyboard &) = delete;
  server_keyboard &operator=(const server_keyboard &) = delete;

  bool ok() const { return device_ != nullptr; }
  // A grabbed keyboard floats off its master.
  bool grabbed() {
    int count = 0;
    XIDeviceInfo *device = XIQueryDevice(display_, id_, &count);
    const bool floating = device != nullptr && count == 1 && device[0].use == XIFloatingSlave;
    if (device != nullptr) XIFreeDeviceInfo(device);
    return floating;
  }
  // Lower-case letters and digits.
  void type(const std::string &text) {
    for (const char c : text) {
      const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(std::string(1, c).c_str()));
      XTestFakeDeviceKeyEvent(display_, device_, code, True, nullptr, 0, 2);
      XTestFakeDeviceKeyEvent(display_, device_, code, False, nullptr, 0, 2);
    }
    XSync(display_, False);
  }

 private:
  Display *display_;
  int id_ = 0;
  XDevice *device_ = nullptr;
};

// The real watchdog and host on a desktop session of the test's own, whose
// keyboard the host's keyboard wedge holds, and a window of the test for
// the POS.
class RealHostOnASession : public WatchdogProcess {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.running()) << "Xvfb and openbox are needed";
    setenv("DISPLAY", session_.display().c_str(), 1);
    keyboard_ = std::make_unique<server_keyboard>(session_.display());
    ASSERT_TRUE(keyboard_->ok());
    pos_ = std::make_unique<pos_window>(session_.display());
  }
  void TearDown() override {
    WatchdogProcess::TearDown();
    unsetenv("DISPLAY");
  }

  pid_t start_on_session(const char *timing) {
    return start_watchdog(hosttest::watchdog_program(), timing, {},
                          {"DISPLAY=" + session_.display(), "QT_QPA_PLATFORM=xcb"});
  }

  hosttest::x_session session_;
  std::unique_ptr<server_keyboard> keyboard_;
  std::unique_ptr<pos_window> pos_;
};

// A stopped host keeps its grab of the keyboards, so that nothing typed
// would reach the POS: the watchdog gives them back once the host has not
// answered for a while, and keys typed then reach the POS. The host that
// goes on takes them again, and does not type again what the POS already
// has.
TEST_F(RealHostOnASession, TheKeyboardsOfAStoppedHostAreGivenBackToThePos) {
  const pid_t watchdog = start_on_session("100,500,60000,1000,600000");
  ASSERT_TRUE(eventually([&] { return log_lines("The host is up").size() == 1; }, 60s)) << whole_log();
  ASSERT_TRUE(eventually([&] { return keyboard_->grabbed(); }, 30s)) << "the host did not take the keyboard";
  const pid_t host = host_holding_its_lock();
  ASSERT_GT(host, 0);
  // The POS has the focus, whatever the host's start showed.
  ASSERT_TRUE(hosttest::x_input().give_focus(pos_->window(), 30s));

  ASSERT_EQ(kill(host, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return !keyboard_->grabbed(); }, 30s)) << whole_log();
  keyboard_->type("pos1");
  EXPECT_TRUE(eventually([&] { return pos_->text() == "pos1"; }, 20s)) << pos_->text();
  EXPECT_FALSE(log_lines("are given back to the desktop, so that keys reach the POS").empty()) << whole_log();

  ASSERT_EQ(kill(host, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return keyboard_->grabbed(); }, 30s)) << "the host did not take the keyboard again";
  ASSERT_TRUE(eventually([&] { return !log_lines("The host answers again after").empty(); }, 30s)) << whole_log();
  // A short burst now goes through the host into the POS, after anything
  // it would have typed again.
  keyboard_->type("z");
  EXPECT_TRUE(eventually([&] { return pos_->text().ends_with("z"); }, 20s)) << pos_->text();
  EXPECT_EQ(pos_->text(), "pos1z");
  EXPECT_EQ(host_holding_its_lock(), host);
  EXPECT_FALSE(wait_exit(watchdog, 0ms).has_value()) << whole_log();
}

class WatchdogSignal : public WatchdogProcess, public ::testing::WithParamInterface<int> {};

TEST_P(WatchdogSignal, EndsTheWatchdogCleanly) {
  const pid_t watchdog = start_watchdog(hosttest::watchdog_program(), "60000,60000,60000");
  ASSERT_EQ(kill(watchdog, GetParam()), 0);
  EXPECT_EQ(wait_exit(watchdog, 5s), 0);
  EXPECT_FALSE(platform::mutex_exists("Global\\TavolyHestrel"));
}

INSTANTIATE_TEST_SUITE_P(Signals, WatchdogSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &signal) {
                           return std::string(sigabbrev_np(signal.param));
                         });

TEST_F(WatchdogProcess, SecondWatchdogEndsAtOnceAndTheFirstEndsOnItsEvent) {
  setenv("TAVOLY_WATCHDOG_TIMING", "60000,60000,60000", 1);
  const pid_t first = start_watchdog(hosttest::watchdog_program(), "60000,60000,60000");
  const pid_t second = box_.start(hosttest::watchdog_program());
  EXPECT_EQ(wait_exit(second, 5s), 0);
  EXPECT_FALSE(wait_exit(first, 100ms).has_value());
  const pid_t setter = box_.start(SET_EVENT_TOOL, {kWatchdogStop});
  EXPECT_EQ(wait_exit(setter, 5s), 0);
  EXPECT_EQ(wait_exit(first, 5s), 0);
  EXPECT_FALSE(platform::mutex_exists("Global\\TavolyHestrel"));
}

}  // namespace
