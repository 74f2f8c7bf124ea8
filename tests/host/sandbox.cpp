#include "sandbox.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/platform/process.h"

extern char **environ;

// The font and message-bus libraries under Qt, and the browser library, keep
// a few blocks until the process ends; the leak checker of the sanitizer
// tree is told so. Here, because every test that starts Qt's windows or draws
// text has a sandbox.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libQt6WebEngineCore.so\n";
}

namespace hosttest {
namespace fs = std::filesystem;

namespace {

bool environment_has(pid_t pid, const std::string &entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    if (all.compare(start, (end == std::string::npos ? all.size() : end) - start, entry) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string host_program() { return std::string(TAVOLY_BIN_DIR) + "/tavolynb"; }
std::string watchdog_program() { return std::string(TAVOLY_BIN_DIR) + "/tavolyhestrel"; }

sandbox::sandbox() {
  std::string pattern = (fs::temp_directory_path() / "tavoly-host-XXXXXX").string();
  root_ = mkdtemp(pattern.data());
  setenv("TAVOLY_DATA_DIR", data_dir().c_str(), 1);
  setenv("TAVOLY_REGISTRY", registry().c_str(), 1);
  setenv("TAVOLY_INI_DIR", ini_dir().c_str(), 1);
  setenv("TAVOLY_FORMS_DIR", forms_dir().c_str(), 1);
  setenv("TAVOLY_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  setenv("TAVOLY_SERIAL_MAP", serial_map().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("TAVOLY_GROUP");
  marker_ = "TAVOLY_RUNTIME_DIR=" + (root_ / "run").string();
  fs::create_directories(ini_dir());
  fs::create_directories(forms_dir());
}

sandbox::~sandbox() {
  for (const char *name : {"tavolyhestrel", "tavolynb"}) {
    for (const pid_t pid : processes(name)) kill(pid, SIGKILL);
  }
  // Reap what the test started itself.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

pid_t sandbox::start(const std::string &program, const std::vector<std::string> &arguments,
                     const std::vector<std::string> &extra_env) {
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = extra_env;
  std::vector<char *> envp;
  // The extra entries replace those of the same name.
  const auto overridden = [&env_copy](std::string_view entry) {
    for (const std::string &e : env_copy) {
      if (entry.substr(0, entry.find('=') + 1) == e.substr(0, e.find('=') + 1)) return true;
    }
    return false;
  };
  for (char **e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envp.push_back(*e);
  }
  for (std::string &e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  static int counter = 0;
  const std::string err = (root_ / ("stderr-" + std::to_string(++counter))).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid > 0) fs::rename(err, root_ / ("stderr-pid-" + std::to_string(pid)));
  return pid;
}

std::string sandbox::error_output(pid_t pid) const {
  std::ifstream in(root_ / ("stderr-pid-" + std::to_string(pid)));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<pid_t> sandbox::processes(const std::string &name) const {
  std::vector<pid_t> ours;
  for (const pid_t pid : platform::find_processes(name)) {
    if (environment_has(pid, marker_)) ours.push_back(pid);
  }
  return ours;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  pid_t done = 0;
  if (!eventually([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, timeout)) {
    return std::nullopt;
  }
  if (done < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop_child(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_exit(pid, grace)) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  return eventually(
      [pid] {
        waitpid(pid, nullptr, WNOHANG);  // a child of the test must be reaped to go
        return kill(pid, 0) != 0;
      },
      timeout);
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace hosttest
