// The engine library, loaded at run time by its absolute path and bound by
// export name.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "bsp/slave_if.h"

struct slave_exports {
#define HOST_SLAVE_EXPORT_SLOT(name, result, params) name##_f name = nullptr;
  SLAVE_EXPORTS(HOST_SLAVE_EXPORT_SLOT)
#undef HOST_SLAVE_EXPORT_SLOT
};

// An export the library lacks: the host cannot run with it.
class slave_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kSlaveLibraryName[] = "libslave.so";

// The folders the library is looked for in, in order: the folder of "-L="
// alone when given (taken from the program's own folder when relative), else
// the program's own folder, then the installed private library folder
// "<program folder>/../lib/tavoly".
std::vector<std::string> slave_library_dirs();

// The library in the first of those folders that holds it. When none does,
// one line on the standard error output names the folders looked in, and the
// path in the first folder is given (loading it then fails as it should).
std::string slave_library_path();

class slave_library {
 public:
  slave_library() = default;
  slave_library(const slave_library &) = delete;
  slave_library &operator=(const slave_library &) = delete;
  ~slave_library() { unload_slave(); }

  // Loads and binds the library at "path" unless one is loaded. A library
  // that cannot be loaded leaves this unloaded and says nothing; one that
  // lacks an export is let go again and throws slave_error.
  void load_slave(const std::string &path);
  // slaveterminate, then lets the library go; every entry is cleared.
  void unload_slave();

  bool loaded() const { return handle_ != nullptr; }
  const slave_exports &exports() const { return exports_; }

 private:
  void *handle_ = nullptr;
  slave_exports exports_;
};
