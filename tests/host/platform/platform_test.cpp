// The platform stand-ins: named mutexes, named events, the process list and
// process start, each through its real system objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/platform/local_listener.h"
#include "host/platform/named_event.h"
#include "host/platform/named_mutex.h"
#include "host/platform/paths.h"
#include "host/platform/process.h"
#include "host/platform/stop_signal.h"
#include "host/platform/unix_address.h"
#include "event_loop.h"
#include "local_client.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::sandbox;
using platform::mutex_result;
using platform::named_event;
using platform::wait_result;
using namespace std::chrono_literals;
using hosttest::read_file;

TEST(NamedMutex, OneHolderAtATimeUntilReleased) {
  sandbox box;
  platform::named_mutex first;
  platform::named_mutex second;
  EXPECT_FALSE(platform::mutex_exists("Global\\Probe"));
  EXPECT_EQ(first.create("Global\\Probe"), mutex_result::acquired);
  EXPECT_TRUE(platform::mutex_exists("Global\\Probe"));
  EXPECT_EQ(second.create("Global\\Probe"), mutex_result::exists);
  // The session namespace is another place: the same name is free there.
  EXPECT_EQ(second.create("Probe"), mutex_result::acquired);
  first.release();
  EXPECT_FALSE(platform::mutex_exists("Global\\Probe"));
  EXPECT_EQ(first.create("Global\\Probe"), mutex_result::acquired);
}

TEST(NamedMutex, ALookerNeverMakesAFreeMutexSeemHeld) {
  sandbox box;
  platform::named_mutex own;
  ASSERT_EQ(own.create("Global\\Looked"), mutex_result::acquired);
  own.release();
  std::atomic<bool> looking{true};
  std::thread looker([&] {
    while (looking) platform::mutex_exists("Global\\Looked");
  });
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    if (own.create("Global\\Looked") != mutex_result::acquired) ++refused;
    own.release();
  }
  looking = false;
  looker.join();
  EXPECT_EQ(refused, 0);
}

TEST(NamedMutex, GoesWithAKilledHolder) {
  sandbox box;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    platform::named_mutex held;
    const char ok = held.create("Global\\Killed") == mutex_result::acquired ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_TRUE(platform::mutex_exists("Global\\Killed"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  platform::named_mutex after;
  EXPECT_EQ(after.create("Global\\Killed"), mutex_result::acquired);
}

TEST(NamedObjects, FolderThatOthersCanReachIsRefused) {
  sandbox box;
  const fs::path global = box.root() / "run" / "global";
  fs::create_directories(global);
  chmod(global.c_str(), 0777);
  platform::named_mutex mutex;
  EXPECT_EQ(mutex.create("Global\\Open"), mutex_result::failed);
  EXPECT_FALSE(platform::set_named_event("Global\\Open"));
  // A link in place of the folder is refused too, whatever it points to.
  fs::remove(global);
  fs::create_directories(box.root() / "elsewhere");
  chmod((box.root() / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(box.root() / "elsewhere", global);
  EXPECT_EQ(mutex.create("Global\\Open"), mutex_result::failed);
  // Names that are not plain file names make no object.
  EXPECT_EQ(mutex.create("Sub/Name"), mutex_result::failed);
  EXPECT_EQ(mutex.create(".."), mutex_result::failed);
}

TEST(NamedObjects, FreshFoldersAreForTheOwnerOnly) {
  sandbox box;
  named_event event;
  ASSERT_TRUE(event.create("Global\\Private"));
  struct stat info {};
  ASSERT_EQ(stat((box.root() / "run" / "global").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(platform::named_event_path("Global\\Private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0007, 0u);
}

TEST(NamedObjects, OtherAccountsCanNeitherSetNorHold) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run a child as another account";
  sandbox box;
  named_event event;
  ASSERT_TRUE(event.create("Global\\Guarded"));
  platform::named_mutex mutex;
  ASSERT_EQ(mutex.create("Global\\GuardedLock"), mutex_result::acquired);
  mutex.release();
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    platform::named_mutex squatter;
    const bool held = squatter.create("Global\\GuardedLock") == mutex_result::acquired;
    _exit(platform::set_named_event("Global\\Guarded") ? 1 : held ? 2 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(event.wait(100), wait_result::timeout);
}

// A program that only asks (is it there? stop it) leaves no folder or file behind.
TEST(NamedObjects, LookingForThemMakesNothing) {
  sandbox box;
  const fs::path run = box.root() / "run";
  EXPECT_FALSE(platform::mutex_exists("Global\\Absent"));
  EXPECT_FALSE(platform::set_named_event("Global\\Absent"));
  EXPECT_EQ(platform::named_event_path("Global\\Absent"), "");
  EXPECT_FALSE(fs::exists(run));
  platform::named_mutex held;
  ASSERT_EQ(held.create("Global\\Present"), mutex_result::acquired);
  EXPECT_TRUE(platform::mutex_exists("Global\\Present"));
  EXPECT_FALSE(platform::mutex_exists("Global\\Absent"));
  EXPECT_FALSE(fs::exists(run / "global" / "Absent.lock"));
}

TEST(NamedEvent, SetsWakeTheWaiterAndFoldIntoOne) {
  sandbox box;
  EXPECT_FALSE(platform::set_named_event("Global\\Stop"));  // nobody waits yet
  named_event event;
  ASSERT_TRUE(event.create("Global\\Stop"));
  EXPECT_EQ(event.wait(0), wait_result::timeout);
  EXPECT_TRUE(platform::set_named_event("Global\\Stop"));
  EXPECT_TRUE(platform::set_named_event("Global\\Stop"));
  EXPECT_TRUE(platform::set_named_event("Global\\Stop"));
  EXPECT_EQ(event.wait(1000), wait_result::set);
  EXPECT_EQ(event.wait(0), wait_result::timeout);
  // Another namespace, another event.
  EXPECT_FALSE(platform::set_named_event("Stop"));
  event.close();
  EXPECT_FALSE(platform::set_named_event("Global\\Stop"));
}

TEST(NamedEvent, SetFromAnotherProcessWhileWaiting) {
  sandbox box;
  named_event event;
  ASSERT_TRUE(event.create("Global\\Remote"));
  const pid_t child = fork();
  if (child == 0) {
    usleep(50'000);
    _exit(platform::set_named_event("Global\\Remote") ? 0 : 1);
  }
  EXPECT_EQ(event.wait(5000), wait_result::set);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NamedEvent, LeftOverSocketIsTakenOverButALiveOneIsNot) {
  sandbox box;
  named_event live;
  ASSERT_TRUE(live.create("Global\\Shared"));
  named_event rival;
  EXPECT_FALSE(rival.create("Global\\Shared"));
  EXPECT_TRUE(platform::set_named_event("Global\\Shared"));
  EXPECT_EQ(live.wait(1000), wait_result::set);

  // A process that dies without closing leaves its socket file behind.
  const pid_t child = fork();
  if (child == 0) {
    named_event dying;
    _exit(dying.create("Global\\Orphan") ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(platform::named_event_path("Global\\Orphan")));
  named_event heir;
  ASSERT_TRUE(heir.create("Global\\Orphan"));
  EXPECT_TRUE(platform::set_named_event("Global\\Orphan"));
  EXPECT_EQ(heir.wait(1000), wait_result::set);
}

// Whether a client can connect to the Unix socket at "path" now.
bool connects(const std::string &path) { return hosttest::local_client(path).connected(); }

// Another program connects the moment it finds the socket's file (a second
// start asking the running host for its console): it is never refused, and
// a socket left by a killed host is taken over.
TEST(LocalListener, AClientThatFindsTheSocketIsNeverRefused) {
  sandbox box;
  const fs::path folder = box.root() / "listener";
  ASSERT_TRUE(fs::create_directory(folder));
  const std::string path = (folder / "requests.sock").string();
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    platform::local_listener listener;
    std::thread opening([&] { ASSERT_TRUE(listener.listen(path)); });
    struct stat found {};
    while (lstat(path.c_str(), &found) != 0) {
    }
    if (!connects(path)) ++refused;
    opening.join();
    listener.close();
    ASSERT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(refused, 0);

  const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  ASSERT_TRUE(platform::unix_address(path, address));
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  close(stale);
  EXPECT_FALSE(connects(path));
  platform::local_listener heir;
  ASSERT_TRUE(heir.listen(path));
  EXPECT_TRUE(connects(path));
  // Nothing but the socket is left in its folder.
  int files = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1) << "besides " << path;
}

TEST(ProcessList, FindsProcessesByExactExecutableName) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::string name = fs::path(std::string(self, static_cast<std::size_t>(length))).filename();
  const std::vector<pid_t> found = platform::find_processes(name);
  EXPECT_NE(std::find(found.begin(), found.end(), getpid()), found.end());
  EXPECT_FALSE(platform::is_process_running(name.substr(0, name.size() - 1)));
  EXPECT_FALSE(platform::is_process_running(name + "x"));
}

TEST(ProcessList, NamesLongerThanTheKernelsShortNameAreMatchedWhole) {
  sandbox box;
  // The kernel's short command name keeps 15 characters; the name must not be cut.
  const fs::path program = box.root() / "a-rather-long-program-name";
  fs::copy_file("/bin/sleep", program);
  const pid_t pid = box.start(program, {"30"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([] { return platform::is_process_running("a-rather-long-program-name"); }));
  EXPECT_FALSE(platform::is_process_running("a-rather-long-p"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessStart, NewGroupNoArgumentsNoInheritedDescriptors) {
  sandbox box;
  const fs::path report = box.root() / "report";
  const fs::path script = box.root() / "child with blank";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "{ echo \"args=$#\"; echo \"pgid=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f3)\"; echo \"pid=$$\";"
           " echo \"marker=$TAVOLY_MARKER\"; ls -l /proc/$$/fd; } > '"
        << report.string() << ".tmp' && mv '" << report.string() << ".tmp' '" << report.string()
        << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // A descriptor that the child must not get.
  const fs::path marker = box.root() / "leak-marker";
  const int leaked = open(marker.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  setenv("TAVOLY_MARKER", "passed-on", 1);
  ASSERT_TRUE(platform::start_process(script));
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
  close(leaked);
  const std::string text = read_file(report);
  EXPECT_NE(text.find("args=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("marker=passed-on\n"), std::string::npos) << text;
  const auto field = [&text](const std::string &key) {
    const std::size_t at = text.find(key + "=");
    return text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
  };
  EXPECT_EQ(field("pgid"), field("pid")) << text;
  EXPECT_EQ(text.find("leak-marker"), std::string::npos) << text;
}

TEST(ProcessStart, GivenEnvironmentAndArgumentsReachTheChild) {
  sandbox box;
  const fs::path report = box.root() / "report";
  ASSERT_TRUE(platform::start_process(
      "/bin/sh", {"-c", "echo \"$0|$ONLY_HERE|${HOME-unset}\" > '" + report.string() + "'", "a b"},
      {"ONLY_HERE=given"}));
  ASSERT_TRUE(eventually([&] { return read_file(report).ends_with("\n"); }));
  EXPECT_EQ(read_file(report), "a b|given|unset\n");
}

// SIGINT and SIGHUP end the program as SIGTERM does, unless it was started
// with them ignored (nohup, a background job of a script).
TEST(StopSignal, EachStopSignalRunsTheHandlerAndIgnoredOnesStayIgnored) {
  static int argc = 1;
  static char name[] = "platform-test";
  static char *argv[] = {name, nullptr};
  const QCoreApplication application(argc, argv);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  {
    int stops = 0;
    platform::stop_signal stop;
    ASSERT_TRUE(stop.install([&stops] { ++stops; }));
    for (const int number : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(number);
      const int expected = stops + 1;
      raise(number);
      EXPECT_TRUE(hosttest::pumped_until([&] { return stops == expected; }));
    }
    struct sigaction hangup {};
    sigaction(SIGHUP, nullptr, &hangup);
    EXPECT_EQ(hangup.sa_handler, SIG_IGN);
  }
  // Gone with the object: the dispositions are those from before.
  struct sigaction term {};
  sigaction(SIGTERM, nullptr, &term);
  EXPECT_EQ(term.sa_handler, SIG_DFL);
  sigaction(SIGHUP, &before, nullptr);
}

TEST(ProcessStart, MissingProgramIsReported) {
  sandbox box;
  EXPECT_FALSE(platform::start_process((box.root() / "no-such-program").string()));
}

}  // namespace
