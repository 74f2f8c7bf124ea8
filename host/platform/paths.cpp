#include "host/platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kMachineConfigDir[] = "/etc/tavoly";
constexpr char kMachineObjectDir[] = "/run/lock/tavoly";
constexpr char kSerialMapFile[] = "/run/tavoly/serialcomm";
constexpr mode_t kOwnerOnly = 0700;
constexpr mode_t kOwnerAndGroup = 0770;

std::string env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// $HOME, else the account's home folder (HOME may be missing under a service manager).
std::string home_dir() {
  const std::string home = env("HOME");
  if (!home.empty()) return home;
  const passwd *entry = getpwuid(geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? std::string(entry->pw_dir) : std::string();
}

std::string with_slash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The configured sharing group, or -1 when there is none.
gid_t sharing_group() {
  const std::string name = env("TAVOLY_GROUP");
  if (name.empty()) return static_cast<gid_t>(-1);
  const group *entry = getgrnam(name.c_str());
  return entry != nullptr ? entry->gr_gid : static_cast<gid_t>(-1);
}

// A folder of named objects is ours when it is a real directory that we own
// (or that belongs to the sharing group) and no other account can enter it.
bool safe_object_dir(const std::string &path, gid_t group) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if ((info.st_mode & S_IRWXO) != 0) return false;
  if (info.st_uid == geteuid()) return true;
  return group != static_cast<gid_t>(-1) && info.st_gid == group &&
         (info.st_mode & S_IRWXG) == S_IRWXG;
}

std::string prepare_object_dir(const std::string &path) {
  const gid_t group = sharing_group();
  const bool shared = group != static_cast<gid_t>(-1);
  const std::string parent = path.substr(0, path.find_last_of('/'));
  if (!parent.empty() && !make_dirs(parent)) return {};
  if (mkdir(path.c_str(), shared ? kOwnerAndGroup : kOwnerOnly) == 0) {
    // The umask may have taken bits away; the group must keep them.
    if (shared && (chown(path.c_str(), static_cast<uid_t>(-1), group) != 0 ||
                   chmod(path.c_str(), kOwnerAndGroup) != 0)) {
      return {};
    }
  } else if (errno != EEXIST) {
    return {};
  }
  return safe_object_dir(path, group) ? with_slash(path) : std::string();
}

}  // namespace

bool make_dirs(const std::string &path) {
  if (path.empty()) return false;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const std::size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string data_dir() {
  std::string dir = env("TAVOLY_DATA_DIR");
  if (dir.empty()) {
    const std::string xdg = env("XDG_DATA_HOME");
    dir = !xdg.empty() ? xdg + "/tavoly" : home_dir() + "/.local/share/tavoly";
  }
  return with_slash(dir);
}

std::string registry_file() {
  const std::string file = env("TAVOLY_REGISTRY");
  return !file.empty() ? file : std::string(kMachineConfigDir) + "/registry";
}

std::string serial_map_file() {
  const std::string file = env("TAVOLY_SERIAL_MAP");
  return !file.empty() ? file : std::string(kSerialMapFile);
}

std::string ini_dir() {
  const std::string dir = env("TAVOLY_INI_DIR");
  return !dir.empty() ? dir : std::string(kMachineConfigDir);
}

std::string forms_dir() {
  const std::string dir = env("TAVOLY_FORMS_DIR");
  return !dir.empty() ? dir : own_dir();
}

std::string own_dir() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string exe(path, static_cast<std::size_t>(length));
  const std::size_t slash = exe.find_last_of('/');
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string object_folder_path(bool global) {
  const std::string root = env("TAVOLY_RUNTIME_DIR");
  if (!root.empty()) return root + (global ? "/global" : "/session");
  if (global) return kMachineObjectDir;
  // A shell without a login session (sudo, a plain ssh) lacks XDG_RUNTIME_DIR;
  // the account's runtime folder is the same one all the same.
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return runtime + "/tavoly";
  const std::string own_runtime = "/run/user/" + std::to_string(geteuid());
  struct stat info {};
  if (lstat(own_runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid()) {
    return own_runtime + "/tavoly";
  }
  return "/tmp/tavoly-session-" + std::to_string(geteuid());
}

std::string object_dir(bool global, object_folder mode) {
  const std::string path = object_folder_path(global);
  if (mode == object_folder::create) return prepare_object_dir(path);
  return safe_object_dir(path, sharing_group()) ? with_slash(path) : std::string();
}

std::string object_dir_problem(bool global) {
  const std::string path = object_folder_path(global);
  const std::string remedies = "remove it (sudo rm -r " + path + ") or set TAVOLY_RUNTIME_DIR to a folder of this account";
  if (!prepare_object_dir(path).empty()) return {};
  const int made = errno;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    return "the folder cannot be made (" + std::string(std::strerror(made)) + "); set TAVOLY_RUNTIME_DIR to a folder "
           "this account may write";
  }
  if (!S_ISDIR(info.st_mode)) return "it is not a folder; " + remedies;
  if (info.st_uid != geteuid()) {
    const passwd *owner = getpwuid(info.st_uid);
    const std::string name = owner != nullptr && owner->pw_name != nullptr ? owner->pw_name : "uid";
    return "the folder belongs to another account (" + name + ", uid " + std::to_string(info.st_uid) +
           "), as after a run as that account; " + remedies +
           (global ? "; TAVOLY_GROUP names a group whose members may share it" : "");
  }
  if ((info.st_mode & S_IRWXO) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "the folder is open to other accounts (mode " + std::string(mode) + "); close it (chmod 700 " + path +
           ") or " + remedies;
  }
  return "the folder cannot be used; " + remedies;
}

std::string object_path(const std::string &name, const char *suffix, object_folder mode) {
  const bool global = name.starts_with(kGlobalPrefix);
  const std::string base = global ? name.substr(sizeof kGlobalPrefix - 1) : name;
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) return {};
  const std::string dir = object_dir(global, mode);
  return dir.empty() ? std::string() : dir + base + suffix;
}

}  // namespace platform

namespace platform {

namespace {
constexpr char kDeviceDir[] = "/dev";

std::string device_dir(const char *variable) {
  const char *dir = std::getenv(variable);
  return dir != nullptr && *dir != '\0' ? dir : kDeviceDir;
}
}  // namespace

std::string input_device_path(const std::string &name) {
  return !name.empty() && name.front() == '/' ? name : std::string(kDeviceDir) + '/' + name;
}

std::string com_port_path(int number) { return device_dir("TAVOLY_COM_DIR") + "/ttyS" + std::to_string(number - 1); }

std::string lpt_port_path(int number) { return device_dir("TAVOLY_LPT_DIR") + "/lp" + std::to_string(number - 1); }

}  // namespace platform
