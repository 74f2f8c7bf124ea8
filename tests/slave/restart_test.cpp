// The loaded engine started again in the same process after a stop, as a
// host may do without unloading the library: the second start works like
// the first.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "net/linked_engine.h"
#include "scriptlet/script_image.h"

namespace {

namespace fs = std::filesystem;
using script_image::receipt;

// A shop's day on the loaded engine: a script run by a receipt line counts
// its runs and arms a timer whose event prints a block; the site link's
// changes print blocks of their own.
class EngineRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("engine_restart_" + std::to_string(getpid()))).string() + "/";
    fs::create_directories(dir_ + "data");
    script_image::Extras extras;
    extras.events = {{"LATE", "[LATE]\n"}, {"SYS_NET_UP", "[UP]\n"}};
    const auto files = script_image::files(
        {{"RUN", "runs = (runs or 0) + 1 timer.set('late', 5000, function() env.event('LATE') end)", "GUID-RUN"}},
        extras);
    ASSERT_TRUE(enginehost::write_file(dir_ + "data/config.img",
                                       imagebuild::stored_config(imagebuild::build_image(files), 1)));
  }

  void start() {
    enginehost::Options options;
    options.data_dir = dir_;
    engine_ = std::make_unique<LinkedEngine>(options, true);
  }

  void TearDown() override {
    engine_.reset();
    fs::remove_all(dir_);
  }

  enginehost::EngineHost &host() { return engine_->host(); }

  std::string print(const std::string &job) {
    host().output(1).clear();
    host().feed(0, job);
    engine_->run(3000);
    return host().output(1);
  }

  std::string runs() {
    const uint8_t *value = nullptr;
    host().slave().slave_get_lua_value_by_name(reinterpret_cast<const uint8_t *>("_G"),
                                               reinterpret_cast<const uint8_t *>("runs"), &value);
    return value ? reinterpret_cast<const char *>(value) : "<null>";
  }

  // From a start: the link comes up, a receipt runs the script, and its
  // timer is left armed.
  void shop_day() {
    engine_->run(1000);
    EXPECT_EQ(host().slave().slave_net_active(), 0) << "the link starts down";
    EXPECT_EQ(host().output(1), "");
    engine_->bring_up();
    engine_->run(500);
    EXPECT_EQ(host().slave().slave_net_active(), 1);
    EXPECT_EQ(host().output(1), "[UP]\n");
    EXPECT_EQ(print(job_), job_);
    EXPECT_EQ(runs(), "1") << "the script runs on a fresh interpreter";
  }

  const std::string job_ = receipt({"Milk 1.15", "RUN", "TOTAL 1.15"});
  std::string dir_;
  std::unique_ptr<LinkedEngine> engine_;
};

TEST_F(EngineRestart, SecondStartWorksLikeTheFirst) {
  start();
  shop_day();
  host().stop();
  host().output(1).clear();
  host().start();
  engine_->run(7000);
  EXPECT_EQ(host().output(1), "") << "the timer armed before the stop is gone";
  shop_day();
  host().output(1).clear();
  engine_->run(5000);
  EXPECT_EQ(host().output(1), "[LATE]\n") << "a timer armed after the start fires";
  EXPECT_EQ(runs(), "1");
}

}  // namespace
