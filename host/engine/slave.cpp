#include "host/engine/slave.h"

#include <QDir>
#include <QFileInfo>
#include <array>
#include <cstdio>
#include <dlfcn.h>

#include "host/core/global.h"
#include "host/core/log_text.h"
#include "host/platform/paths.h"

namespace {

// Where an installation keeps the engine, from the programs' folder.
constexpr char kInstalledSlaveDir[] = "../lib/tavoly";

// Each slot has the export's own pointer type; the address is converted once, here.
template <typename F>
void bind(slave_exports &exports, F slave_exports::*slot, void *address) {
  exports.*slot = reinterpret_cast<F>(address);
}

#define HOST_SLAVE_BIND(name) {#name, [](slave_exports &e, void *a) { bind(e, &slave_exports::name, a); }}

struct bind_step {
  const char *name;
  void (*store)(slave_exports &, void *);
};

// The order the exports are looked up in: the first one missing is reported.
const std::array<bind_step, 16> kBindOrder{{
    HOST_SLAVE_BIND(slaveinit),
    HOST_SLAVE_BIND(slaveservice),
    HOST_SLAVE_BIND(slaveterminate),
    HOST_SLAVE_BIND(slave_stream_to_slave),
    HOST_SLAVE_BIND(slave_pos_send),
    HOST_SLAVE_BIND(slave_net_rx),
    HOST_SLAVE_BIND(slave_net_active),
    HOST_SLAVE_BIND(slave_setparams),
    HOST_SLAVE_BIND(slave_status),
    HOST_SLAVE_BIND(slave_printer_name),
    HOST_SLAVE_BIND(slave_get_object),
    HOST_SLAVE_BIND(slave_put_lua_value),
    HOST_SLAVE_BIND(slave_get_lua_value),
    HOST_SLAVE_BIND(slave_get_lua_value_by_name),
    HOST_SLAVE_BIND(slave_activate),
    HOST_SLAVE_BIND(slave_process_event),
}};

#undef HOST_SLAVE_BIND

}  // namespace

std::vector<std::string> slave_library_dirs() {
  const QDir own(QString::fromStdString(platform::own_dir()));
  const auto from_own = [&own](const QString &dir) {
    return QDir::cleanPath(own.absoluteFilePath(dir)).toStdString();
  };
  if (!get_slave_dir().isEmpty()) return {from_own(get_slave_dir())};
  return {own.path().toStdString(), from_own(kInstalledSlaveDir)};
}

std::string slave_library_path() {
  const std::vector<std::string> dirs = slave_library_dirs();
  const auto path_in = [](const std::string &dir) { return dir + '/' + kSlaveLibraryName; };
  for (const std::string &dir : dirs) {
    if (QFileInfo::exists(QString::fromStdString(path_in(dir)))) return path_in(dir);
  }
  std::string looked_in;
  for (const std::string &dir : dirs) looked_in += (looked_in.empty() ? "" : ", ") + dir;
  std::fprintf(stderr, "Tavoly: no engine library %s in %s; the terminal runs without its engine\n",
               kSlaveLibraryName, one_line_text(QString::fromStdString(looked_in)).toLocal8Bit().constData());
  return path_in(dirs.front());
}

void slave_library::load_slave(const std::string &path) {
  if (loaded()) return;
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return;
  slave_exports bound;
  for (const bind_step &step : kBindOrder) {
    void *address = dlsym(handle, step.name);
    if (address == nullptr) {
      dlclose(handle);
      throw slave_error(std::string("Assertion failed: the engine library has no export ") + step.name +
                        " (slave)");
    }
    step.store(bound, address);
  }
  handle_ = handle;
  exports_ = bound;
}

void slave_library::unload_slave() {
  if (handle_ != nullptr) {
    if (exports_.slaveterminate != nullptr) exports_.slaveterminate();
    dlclose(handle_);
  }
  handle_ = nullptr;
  exports_ = slave_exports{};
}
