// The host program started for real: its command words, one copy at a time,
// the take-over, the stop request (also of a watchdog whose host was
// killed), the watchdog beside it restarting it, and start-up failures.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <unistd.h>

#include "host/platform/named_event.h"
#include "host/platform/named_mutex.h"
#include "loopback_block.h"
#include "sandbox.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::read_file;
using hosttest::sandbox;
using hosttest::wait_exit;
using hosttest::wait_gone;
using namespace std::chrono_literals;

constexpr char kHostTerminate[] = "Global\\TavolyNBTerminate";
constexpr char kWatchdogStop[] = "Global\\TavolyHestrelStop";

struct finished_run {
  int status = -2;
  std::string out;
  std::string err;
};

// Runs a program to its end in the sandbox's environment less the variables
// named in "unset", keeping both its outputs.
finished_run run_program(const sandbox &box, const std::string &program, std::vector<std::string> arguments,
                         const std::vector<std::string> &unset = {}) {
  arguments.insert(arguments.begin(), program);
  std::vector<char *> argv;
  for (std::string &a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view name = std::string_view(*e).substr(0, std::string_view(*e).find('='));
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  static int counter = 0;
  const fs::path out = box.root() / ("run-out-" + std::to_string(++counter));
  const fs::path err = box.root() / ("run-err-" + std::to_string(counter));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  finished_run run;
  if (!started) return run;
  run.status = wait_exit(pid).value_or(-2);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

std::size_t line_count(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

class HostProcess : public ::testing::Test {
 protected:
  HostProcess() {
    setenv("TAVOLY_WATCHDOG_TIMING", "100,60000,60000", 1);
    std::ofstream(box_.ini_dir() / "TavolyNb.ini") << hosttest::own_block_ini();
  }

  // Starts a host and waits until it listens for its terminate event.
  pid_t start_host(const std::vector<std::string> &arguments = {},
                   const std::vector<std::string> &env = {}) {
    const pid_t pid = box_.start(hosttest::host_program(), arguments, env);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(eventually([] { return fs::exists(platform::named_event_path(kHostTerminate)); }))
        << box_.error_output(pid);
    return pid;
  }

  int run_to_end(const std::vector<std::string> &arguments, const std::vector<std::string> &env = {}) {
    const pid_t pid = box_.start(hosttest::host_program(), arguments, env);
    const std::optional<int> status = wait_exit(pid);
    EXPECT_TRUE(status.has_value());
    last_errors_ = box_.error_output(pid);
    return status.value_or(-2);
  }

  bool watchdog_running() const { return !box_.processes("tavolyhestrel").empty(); }

  sandbox box_;
  std::string last_errors_;
};

// A display is not needed to answer: these run without one.
TEST_F(HostProcess, CommandWordsAnswerAndStartNothing) {
  const std::string host = hosttest::host_program();
  const std::string watchdog = hosttest::watchdog_program();
  struct word_case {
    std::string program;
    std::vector<std::string> arguments;
    int status;
    std::string out_pattern;  // the whole standard output
  };
  const std::string host_usage = R"(Usage: tavolynb [\s\S]*/shutdown[\s\S]*-L=[\s\S]*NOMIN[\s\S]*)";
  const std::string watchdog_usage = R"(Usage: tavolyhestrel [\s\S]*)";
  const std::vector<word_case> cases{
      {host, {"--help"}, 0, host_usage},
      {host, {"-h"}, 0, host_usage},
      {host, {"NOMIN", "--version"}, 0, "tavolynb [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n"},
      {host, {"NOMIN", "start"}, 2, host_usage},
      {host, {"-k"}, 2, host_usage},  // the switch is "-K"
      {watchdog, {"--help"}, 0, watchdog_usage},
      {watchdog, {"--version"}, 0, "tavolyhestrel [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n"},
      {watchdog, {"NOMIN"}, 2, watchdog_usage},  // the host's words come after "--"
  };
  for (const word_case &c : cases) {
    SCOPED_TRACE(fs::path(c.program).filename().string() + " " + c.arguments.back());
    const finished_run run =
        run_program(box_, c.program, c.arguments, {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out_pattern))) << run.out;
    // An unknown word is named on the error output.
    EXPECT_EQ(run.err.find('"' + c.arguments.back() + '"') != std::string::npos, c.status == 2) << run.err;
  }
  EXPECT_TRUE(box_.processes("tavolynb").empty());
  EXPECT_TRUE(box_.processes("tavolyhestrel").empty());
  EXPECT_FALSE(fs::exists(box_.data_dir()));
  EXPECT_FALSE(fs::exists(box_.root() / "run"));
}

TEST_F(HostProcess, NoDisplayEndsWithOneMessageAndStartsNothing) {
  const finished_run run =
      run_program(box_, hosttest::host_program(), {}, {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(line_count(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("no display"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << run.err;
  EXPECT_TRUE(box_.processes("tavolyhestrel").empty());
  EXPECT_FALSE(platform::mutex_exists("Global\\TavolyNb"));
}

TEST_F(HostProcess, ShutdownWithoutATerminalSaysSoAndMakesNothing) {
  const finished_run run = run_program(box_, hosttest::host_program(), {"/shutdown"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("No running Tavoly terminal found (looked in " +
                         (box_.root() / "run" / "global").string()),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(box_.root() / "run"));
  EXPECT_FALSE(fs::exists(box_.data_dir()));
}

TEST_F(HostProcess, SecondCopySaysSoEndsAndTheFirstRunsOn) {
  const pid_t first = start_host();
  EXPECT_EQ(run_to_end({}), 3);
  EXPECT_NE(last_errors_.find("Tavoly runs already"), std::string::npos) << last_errors_;
  EXPECT_FALSE(wait_exit(first, 200ms).has_value());  // still running
  EXPECT_EQ(box_.processes("tavolynb").size(), 1u);
}

TEST_F(HostProcess, ShutdownWordEndsTheRunningCopyAndItsWatchdog) {
  const pid_t first = start_host();
  ASSERT_TRUE(eventually([this] { return watchdog_running(); }));
  const std::vector<pid_t> watchdogs = box_.processes("tavolyhestrel");
  ASSERT_EQ(watchdogs.size(), 1u);
  EXPECT_EQ(run_to_end({"NOMIN", "/SHUTDOWN", "-force"}), 0);
  EXPECT_EQ(wait_exit(first), 0);
  // The host tells its watchdog on an orderly end, so nobody starts it again.
  EXPECT_TRUE(wait_gone(watchdogs[0]));
  EXPECT_FALSE(platform::mutex_exists("Global\\TavolyNb"));
}

// /shutdown stops the terminal whether its host runs or was killed a
// moment ago (its watchdog would start it again), and says what it stopped.
// With the host killed, the watchdog starts one that takes what the POS
// wrote meanwhile, and /shutdown stops that one in order.
TEST_F(HostProcess, ShutdownStopsTheWatchdogAlsoOfAKilledHostAndSaysWhatItStopped) {
  const struct {
    const char *what;
    bool kill_host;
    std::string said;
  } rows[] = {
      {"host running", false, "Stopping the Tavoly terminal: its host and its watchdog\n"},
      {"host killed", true,
       "Stopping the Tavoly terminal: no host ran, so its watchdog started one that passes on what the POS wrote "
       "meanwhile\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // A watchdog that checks only after the test: what it does is done by
    // /shutdown alone.
    const pid_t host = start_host({}, {"TAVOLY_WATCHDOG_TIMING=60000,60000,60000"});
    ASSERT_TRUE(eventually([this] { return box_.processes("tavolyhestrel").size() == 1; }));
    const pid_t watchdog = box_.processes("tavolyhestrel").front();
    ASSERT_TRUE(eventually([] { return fs::exists(platform::named_event_path(kWatchdogStop)); }));
    if (row.kill_host) {
      kill(host, SIGKILL);
      ASSERT_TRUE(wait_gone(host));
    }
    const finished_run run = run_program(box_, hosttest::host_program(), {"/shutdown"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, row.said) << run.err;
    EXPECT_TRUE(wait_gone(watchdog));
    if (!row.kill_host) {
      EXPECT_EQ(wait_exit(host), 0);
    }
    // Nobody is left to start a host.
    EXPECT_TRUE(eventually([this] { return box_.processes("tavolynb").empty(); }, 30s));
    EXPECT_TRUE(eventually([this] { return box_.processes("tavolyhestrel").empty(); }, 30s));
    EXPECT_FALSE(platform::mutex_exists("Global\\TavolyNb"));
  }
}

TEST_F(HostProcess, ForceTakesOverFromTheRunningCopy) {
  const pid_t first = start_host();
  ASSERT_TRUE(eventually([this] { return watchdog_running(); }));
  const pid_t old_watchdog = box_.processes("tavolyhestrel").at(0);
  const pid_t second = box_.start(hosttest::host_program(), {"-Force"}, {"TAVOLY_TAKEOVER_WAIT_MS=200"});
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_TRUE(wait_gone(old_watchdog));
  // The new copy holds the instance and listens; a watchdog runs beside it.
  ASSERT_TRUE(eventually([] { return fs::exists(platform::named_event_path(kHostTerminate)); }))
      << box_.error_output(second);
  EXPECT_FALSE(wait_exit(second, 100ms).has_value()) << box_.error_output(second);
  EXPECT_TRUE(platform::mutex_exists("Global\\TavolyNb"));
  EXPECT_TRUE(eventually([this] { return watchdog_running(); }));
}

TEST_F(HostProcess, ForceGivesUpWhenTheHolderDoesNotStop) {
  platform::named_mutex holder;
  ASSERT_EQ(holder.create("Global\\TavolyNb"), platform::mutex_result::acquired);
  EXPECT_EQ(run_to_end({"-force"}, {"TAVOLY_TAKEOVER_WAIT_MS=10"}), 1);
  EXPECT_NE(last_errors_.find("Could not shut down Tavoly"), std::string::npos) << last_errors_;
  EXPECT_FALSE(watchdog_running());
}

// A value of the other type in the key ends the start with where it is and
// the line that would hold it, its own value written in the right form.
TEST_F(HostProcess, WrongTypeInTheSettingsEndsWithTheFileLineAndTheFormExpected) {
  const struct {
    std::string key;
    std::string said;
  } rows[] = {
      {"\"PosID\"=dword:00000001\n",
       "Registry value \"POSID\" in " + box_.registry().string() +
           " line 1 holds a number where text is expected: write the line as \"PosID\"=\"1\" (text in double "
           "quotes)"},
      {"; by hand\n\"POSID\"=\"1\"\n\"McastPort\"=\"4000\"\n",
       "Registry value \"McastPort\" in " + box_.registry().string() +
           " line 3 holds text where a number is expected: write the line as \"McastPort\"=dword:00000fa0 (a "
           "number: dword: and eight hexadecimal digits)"},
      {"\"POSID\"=\"1\"\n\"SlowKeys\"=\"yes\"\n",
       "Registry value \"SlowKeys\" in " + box_.registry().string() +
           " line 2 holds text where a number is expected: write the line as \"SlowKeys\"=dword:00000000 (a "
           "number: dword: and eight hexadecimal digits)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.key);
    std::ofstream(box_.registry()) << row.key;
    EXPECT_EQ(run_to_end({}), 1);
    EXPECT_NE(last_errors_.find("Tavoly Interface program can not run for this user : " + row.said + "\n"),
              std::string::npos)
        << last_errors_;
    // What ./run's banner reads says the same.
    const finished_run settings = run_program(box_, hosttest::host_program(), {"--settings"});
    EXPECT_EQ(settings.status, 1);
    EXPECT_EQ(settings.err, row.said + "\n");
    // The instance is free again for the next start.
    EXPECT_FALSE(platform::mutex_exists("Global\\TavolyNb"));
  }
}

// The state goes where the settings came from: here the settings key,
// which holds a PosID; the file beside it is left as it is.
TEST_F(HostProcess, StartWritesTheStateAndCreatesTheDataFolders) {
  const std::string key = "\"PosID\"=\"1\"\n\"Binding\"=\"" + hosttest::fresh_block() +
                          "1\"\n\"Netmask\"=\"255.255.255.252\"\n";
  std::ofstream(box_.registry()) << key;
  const std::string ini = read_file(box_.ini_dir() / "TavolyNb.ini");
  const pid_t host = start_host();
  EXPECT_TRUE(fs::is_directory(box_.data_dir() / "data"));
  EXPECT_EQ(read_file(box_.registry()), key + "\"State\"=dword:00000000\n");
  EXPECT_EQ(read_file(box_.ini_dir() / "TavolyNb.ini"), ini);
  ASSERT_TRUE(platform::set_named_event(kHostTerminate));
  EXPECT_EQ(wait_exit(host), 0);
}

TEST_F(HostProcess, DataFolderThatCannotBeMadeEndsTheStart) {
  std::ofstream(box_.root() / "plain-file") << "x";
  const std::string folder = (box_.root() / "plain-file" / "data").string();
  EXPECT_EQ(run_to_end({}, {"TAVOLY_DATA_DIR=" + folder}), 1);
  EXPECT_NE(last_errors_.find("Could not create Tavoly data directory (" + folder + "/)\n"),
            std::string::npos)
      << last_errors_;
  EXPECT_FALSE(watchdog_running());
  EXPECT_FALSE(platform::mutex_exists("Global\\TavolyNb"));
}

// A lock folder the host may not use, as /run/lock/tavoly is after a run
// as root: the start ends with one line that names the folder, what is
// wrong with it and what to do.
TEST_F(HostProcess, ALockFolderItMayNotUseSaysWhatToDo) {
  const fs::path folder = box_.root() / "run" / "global";
  const struct {
    const char *what;
    uid_t owner;  // -1: this account
    fs::perms mode;
    std::vector<std::string> said;
  } rows[] = {
      {"another account's", 65534, fs::perms::owner_all,
       {"belongs to another account (", "uid 65534)", "remove it (sudo rm -r " + folder.string() + ")",
        "set TAVOLY_RUNTIME_DIR to a folder of this account"}},
      {"open to others", static_cast<uid_t>(-1), fs::perms::all,
       {"is open to other accounts (mode 0777)", "chmod 700 " + folder.string(),
        "set TAVOLY_RUNTIME_DIR to a folder of this account"}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, row.mode);
    if (row.owner != static_cast<uid_t>(-1) && chown(folder.c_str(), row.owner, static_cast<gid_t>(-1)) != 0) {
      std::fprintf(stderr, "skipped: only the superuser can give a folder to another account\n");
      continue;
    }
    EXPECT_EQ(run_to_end({}), 1);
    const std::string start = "Tavoly cannot start: its lock cannot be made in " + folder.string() + ": ";
    const std::size_t at = last_errors_.find(start);
    ASSERT_NE(at, std::string::npos) << last_errors_;
    const std::string line = last_errors_.substr(at, last_errors_.find('\n', at) - at);
    for (const std::string &part : row.said) EXPECT_NE(line.find(part), std::string::npos) << line;
    EXPECT_FALSE(watchdog_running());
  }
  fs::remove_all(folder);
}

// The build's own folders are copied as an installation lays them out: the
// host finds its engine in ../lib/tavoly without being told.
TEST_F(HostProcess, KilledHostComesBackAsItWasStartedWithItsEngine) {
  const fs::path bin = box_.root() / "bin";
  const fs::path engine = box_.root() / "lib" / "tavoly" / "libslave.so";
  fs::create_directories(bin);
  fs::create_directories(engine.parent_path());
  fs::copy_file(hosttest::host_program(), bin / "tavolynb");
  fs::copy_file(hosttest::watchdog_program(), bin / "tavolyhestrel");
  fs::copy_file(FAKE_SLAVE_LIBRARY, engine);
  const auto file_of = [](pid_t pid, const char *name) {
    return read_file("/proc/" + std::to_string(pid) + "/" + name);
  };
  const auto engine_loaded = [&](pid_t pid) {
    return file_of(pid, "maps").find(engine.string()) != std::string::npos;
  };

  const pid_t first = box_.start((bin / "tavolynb").string(), {"NOMIN", "-P=5"},
                                 {"TAVOLY_WATCHDOG_TIMING=100,200,400", "TAVOLY_PROBE=as started"});
  ASSERT_TRUE(eventually([] { return fs::exists(platform::named_event_path(kWatchdogStop)); }))
      << box_.error_output(first);
  EXPECT_TRUE(engine_loaded(first)) << box_.error_output(first);
  const std::string command_line = file_of(first, "cmdline");

  kill(first, SIGKILL);
  ASSERT_TRUE(wait_gone(first));
  pid_t again = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<pid_t> hosts = box_.processes("tavolynb");
        again = hosts.size() == 1 && hosts[0] != first ? hosts[0] : 0;
        return again != 0 && platform::mutex_exists("Global\\TavolyNb") && engine_loaded(again);
      }));
  EXPECT_EQ(file_of(again, "cmdline"), command_line);
  EXPECT_NE(file_of(again, "environ").find(std::string("TAVOLY_PROBE=as started") + '\0'), std::string::npos);
  // Its orderly end takes the watchdog with it.
  ASSERT_TRUE(eventually([] { return platform::set_named_event(kHostTerminate); }));
  EXPECT_TRUE(eventually([this] { return box_.processes("tavolynb").empty(); }));
  EXPECT_TRUE(eventually([this] { return box_.processes("tavolyhestrel").empty(); }));
}

}  // namespace
