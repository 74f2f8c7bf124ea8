#include "host/platform/process.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <ctime>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr int kFirstInheritableFd = 3;

std::string base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string executable_name(const std::string &pid_dir) {
  char target[PATH_MAX];
  const ssize_t length = readlink((pid_dir + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string_view link(target, static_cast<std::size_t>(length));
    // A program file replaced while it runs keeps its name with this suffix.
    if (link.ends_with(kDeletedSuffix)) link.remove_suffix(kDeletedSuffix.size());
    return base_name(link);
  }
  const int fd = open((pid_dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char argv0[PATH_MAX];
  const ssize_t read_length = read(fd, argv0, sizeof argv0 - 1);
  close(fd);
  if (read_length <= 0) return {};
  argv0[read_length] = '\0';
  return base_name(argv0);  // up to the first NUL: the first word only
}

bool all_digits(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<pid_t> find_processes(const std::string &name) {
  std::vector<pid_t> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent *entry = readdir(proc)) {
    if (!all_digits(entry->d_name)) continue;
    if (executable_name(std::string("/proc/") + entry->d_name) == name) {
      found.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
  }
  closedir(proc);
  return found;
}

bool is_process_running(const std::string &name) { return !find_processes(name).empty(); }

bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

namespace {

double cpu_seconds(clockid_t clock) {
  timespec used{};
  if (clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace

double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock{};
  return pthread_getcpuclockid(thread, &clock) == 0 ? cpu_seconds(clock) : 0;
}

void name_thread(pthread_t thread, const char *name) { pthread_setname_np(thread, name); }

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char **entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

bool start_process(const std::string &path, const std::vector<std::string> &arguments) {
  return start_process(path, arguments, current_environment());
}

bool start_process(const std::string &path, const std::vector<std::string> &arguments,
                   const std::vector<std::string> &environment, pid_t *started) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  bool ready = posix_spawn_file_actions_addclosefrom_np(&actions, kFirstInheritableFd) == 0 &&
               posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &no_signals) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &all_signals) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t child = -1;
  if (ready) {
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = environment;
    std::vector<char *> envp;
    for (std::string &entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ready = posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (!ready) return false;
  if (started != nullptr) *started = child;
  // Nobody waits for the child; this thread only lets its exit status go.
  std::thread([child] {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

unsigned long long resident_bytes() {
  // The second number of statm: resident pages.
  std::FILE *file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  const long page = sysconf(_SC_PAGESIZE);
  return read == 2 && page > 0 ? resident * static_cast<unsigned long long>(page) : 0;
}

}  // namespace platform
