// The temporary folder of this process (TMPDIR, which Qt and the host read
// each time) pointed at a folder of the test's own while the object lives,
// as the test owns its display and ports: the page files the host leaves
// there for a print queue are the test's alone, and no other program's
// come and go in it meanwhile.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace hosttest {

class own_temp_folder {
 public:
  explicit own_temp_folder(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    if (const char *before = std::getenv("TMPDIR")) before_ = before;
    setenv("TMPDIR", folder_.c_str(), 1);
  }
  ~own_temp_folder() {
    if (before_) {
      setenv("TMPDIR", before_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  own_temp_folder(const own_temp_folder &) = delete;
  own_temp_folder &operator=(const own_temp_folder &) = delete;

  const std::filesystem::path &path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> before_;
};

}  // namespace hosttest
