// The engine as its host meets it: libslave.so loaded by path, fed bytes,
// serviced on a fake clock.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "enginehost/engine_host.h"

namespace {

using enginehost::EngineHost;
namespace fs = std::filesystem;

std::string bytes_from(int first, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char>((first + i) & 0xFF));
  return s;
}

TEST(HostInterface, ExportsOnlyTheSixteenEntryPoints) {
  EngineHost host;  // binding fails with an exception when an export is missing
  void *lib = dlopen(enginehost::default_library_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  for (const char *internal : {"slave_repoll", "xprint_xfv", "heap_alloc", "mstream_poll", "app_poll"})
    EXPECT_EQ(dlsym(lib, internal), nullptr) << internal;
  dlclose(lib);
}

TEST(HostInterface, StartsInOrderAndReportsIt) {
  EngineHost host;
  host.start();
  const auto &lines = host.debug_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Slave started, host ver = 10000");
  EXPECT_TRUE(host.has_debug_line("Init persist"));
  EXPECT_TRUE(host.has_debug_line("Expand data name registry/ -> " + host.data_dir() + "registry/"));
  EXPECT_TRUE(host.has_debug_line("Init ok"));
  EXPECT_EQ(lines.back(), "Suppress=0");
  EXPECT_TRUE(fs::is_directory(host.data_dir() + "registry"));
  EXPECT_TRUE(fs::is_directory(host.data_dir() + "persist"));
}

TEST(HostInterface, EveryExportIsInertBeforeStart) {
  EngineHost host;
  const auto &s = host.slave();
  s.slaveservice();
  s.slaveterminate();
  EXPECT_EQ(s.slave_stream_to_slave(0, 'x'), 0);
  const uint8_t msg[] = "PINGv1";
  s.slave_pos_send(2, msg, 6);
  s.slave_net_rx(22271, 22271, 0x0100007F, msg, 6);
  EXPECT_EQ(s.slave_net_active(), 0);
  s.slave_status();
  s.slave_setparams(slaveparam_t{1, 0, 0, 0});
  EXPECT_STREQ(s.slave_printer_name(), "?");
  EXPECT_EQ(s.slave_get_object(reinterpret_cast<const uint8_t *>("guid"), nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s.slave_activate(), 0);
  s.slave_process_event("SYS_START");
  const uint8_t *name = nullptr, *value = nullptr;
  s.slave_get_lua_value(msg, 0, &name, &value);
  s.slave_get_lua_value_by_name(msg, msg, &value);
  s.slave_put_lua_value(msg, msg, msg);
  EXPECT_TRUE(host.debug_lines().empty());
  EXPECT_TRUE(host.track_markers().empty());
}

TEST(HostInterface, SecondStartIsIgnoredAndFreshLoadStartsClean) {
  {
    EngineHost host;
    host.start();
    size_t lines = host.debug_lines().size();
    host.slave().slaveinit(host.callbacks());
    EXPECT_EQ(host.debug_lines().size(), lines);
  }
  // Unloading drops all module state: the next load starts like the first.
  EngineHost again;
  again.start();
  EXPECT_EQ(again.debug_lines().front(), "Slave started, host ver = 10000");
}

TEST(HostInterface, EmptyCallbackSlotsAreNeverCalled) {
  EngineHost host;
  ifparams_t bare{};
  bare.datadir = host.data_dir().c_str();
  host.start(bare, slaveparam_t{});
  host.feed(0, "abc");
  host.feed(1, "xyz");
  host.run_for(200);
  host.slave().slave_status();
  host.slave().slaveterminate();
  EXPECT_TRUE(host.output(1).empty());
  EXPECT_TRUE(host.debug_lines().empty());
}

TEST(HostInterface, BytesPassBothWaysInOrder) {
  EngineHost host;
  host.start();
  // More than either ring holds. It starts past NUL: a NUL between commands
  // is no printer byte, and the pre-parser drops it.
  std::string receipt = bytes_from(1, 5000);
  std::string replies = bytes_from(7, 300);
  host.feed(0, receipt);
  host.feed(1, replies);
  ASSERT_TRUE(host.run_until_idle());
  EXPECT_EQ(host.output(1), receipt);
  EXPECT_EQ(host.output(0), replies);
}

TEST(HostInterface, RefusedByteIsOfferedAgainFirstAndHoldsUpOnlyItsStream) {
  EngineHost host;
  host.start();
  host.refuse_stream(1, true);
  host.feed(0, "receipt");
  host.feed(1, "status");
  host.run_for(300);
  EXPECT_EQ(host.output(1), "");
  EXPECT_EQ(host.output(0), "status");  // the POS side still flows

  host.refuse_stream(1, false);
  host.feed(0, " more");
  // An unfinished line: the pre-parser holds it until a pause, line assembly
  // until its character time-out.
  host.run_for(17000);
  EXPECT_EQ(host.output(1), "receipt more");
}

TEST(HostInterface, InputRingsRefuseWhenFull) {
  struct Ring { int stream; int size; };
  for (Ring ring : {Ring{0, 2048}, Ring{1, 1500}}) {
    EngineHost host;
    host.start();
    for (int i = 0; i < ring.size; ++i) ASSERT_EQ(host.slave().slave_stream_to_slave(ring.stream, 'a'), 1) << i;
    EXPECT_EQ(host.slave().slave_stream_to_slave(ring.stream, 'b'), 0);
    host.service();
    EXPECT_EQ(host.slave().slave_stream_to_slave(ring.stream, 'b'), 1);
  }
}

TEST(HostInterface, StreamNumbersOtherThanZeroAndOneAreRefused) {
  EngineHost host;
  host.start();
  for (int stream : {-1, 2, 256, 257})
    EXPECT_EQ(host.slave().slave_stream_to_slave(stream, 'x'), 0) << stream;
}

TEST(HostInterface, RunLoopStepsAndPassLimit) {
  EngineHost host;
  host.start();
  host.service();
  EXPECT_EQ(host.passes_in_last_service(), 1);
  std::vector<std::string> one_pass;  // the run loop's own steps; the application reports its inner ones
  for (const std::string &m : host.track_markers())
    if (m.rfind("app: ", 0) != 0 && m.rfind("Filter State=", 0) != 0) one_pass.push_back(m);
  one_pass.erase(one_pass.begin(), one_pass.end() - 7);
  EXPECT_EQ(one_pass, (std::vector<std::string>{"net poll", "ipoe poll", "mcast poll", "stream poll", "app poll",
                                                "stream poll", "poll end"}));

  // Input arriving in every pass asks for another pass every time.
  host.on_track = [&](std::string_view marker) {
    if (marker == "app poll") host.slave().slave_stream_to_slave(1, 'r');
  };
  host.service();
  EXPECT_EQ(host.passes_in_last_service(), 20);
}

TEST(HostInterface, SlowStepIsReportedAcrossTheClockWrap) {
  EngineHost host(enginehost::Options{.start_ticks = 0xFFFFFF00});
  host.start();
  host.stall_step("app poll", 101);
  host.run_for(500);  // crosses 2^32
  EXPECT_TRUE(host.has_debug_line("WARNING: slow app_poll 101"));
  EXPECT_FALSE(host.has_debug_line("WARNING: slow mstream_poll 101"));

  host.stall_step("net poll", 100);  // exactly 100 ms is not slow
  host.run_for(100);
  EXPECT_FALSE(host.has_debug_line("WARNING: slow net_poll 100"));
}

TEST(HostInterface, ParametersAndDiagnostics) {
  EngineHost host;
  host.start(slaveparam_t{1, 0, 0, 0});
  EXPECT_TRUE(host.has_debug_line("Suppress=1"));
  host.service();  // the filter's first call ends its start-up

  host.slave().slave_status();
  EXPECT_TRUE(host.has_debug_line("Printer is idle 1"));
  EXPECT_TRUE(host.has_debug_line("Filter is idle 1"));
  EXPECT_TRUE(host.has_debug_line("Filter state stgetchars"));
  EXPECT_TRUE(host.has_debug_line("Buff0 RX Count 0"));
  EXPECT_TRUE(host.has_debug_line("Buff1 TX Count 0"));
  EXPECT_EQ(host.debug_lines().back(), "debug flag=1");
  host.slave().slave_status();
  EXPECT_EQ(host.debug_lines().back(), "debug flag=0");

  EXPECT_STREQ(host.slave().slave_printer_name(), "?");
  EXPECT_EQ(host.slave().slave_net_active(), 0);
  EXPECT_EQ(host.slave().slave_activate(), 0);
}

TEST(HostInterface, UnknownObjectLeavesOutParametersAlone) {
  EngineHost host;
  host.start();
  int marker = 0;
  const void *data = &marker, *name = &marker;
  uint8_t flags = 0x5A;
  int namelen = -7;
  EXPECT_EQ(host.slave().slave_get_object(reinterpret_cast<const uint8_t *>("{no-such-guid}"), &data, &flags,
                                          &name, &namelen),
            0);
  EXPECT_EQ(data, &marker);
  EXPECT_EQ(name, &marker);
  EXPECT_EQ(flags, 0x5A);
  EXPECT_EQ(namelen, -7);
  EXPECT_TRUE(host.has_debug_line("object {no-such-guid} id=0"));
}

TEST(HostInterface, DataDirectoryTooLongForAPathIsRefusedNotCut) {
  // 255 bytes is the engine's path room: "registry/" cannot follow this directory.
  std::string base = fs::temp_directory_path() / "enginehost-long-";
  std::string dir = base + std::string(250 - base.size(), 'd') + "/";
  fs::create_directories(dir);
  {
    EngineHost host(enginehost::Options{.data_dir = dir});
    host.start();
    EXPECT_TRUE(host.has_debug_line("Expand data name registry/ does not fit"));
    EXPECT_FALSE(fs::exists(dir + "registry"));
    EXPECT_FALSE(fs::exists(dir + "reg"));  // nor under the cut name
  }
  fs::remove_all(dir);
}

}  // namespace
