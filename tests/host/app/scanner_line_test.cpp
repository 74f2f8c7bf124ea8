// The real host's serial scanner on a bare pty pair, with its engine on
// another machine (the fake engine on loopback): a scanner line that never
// pauses (stuck, at 115,200 baud some 41 MB an hour) once grew one scan
// without end. Now the host's memory stays flat, the line is told once,
// and the next scan after a pause reaches the engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/receipts.h"
#include "fake_engine/fake_engine.h"
#include "held_port.h"
#include "host/engine/remote_link.h"
#include "host/streams/serial_scanner.h"
#include "host_program_test.h"
#include "loopback_block.h"
#include "port_fixture.h"
#include "sandbox.h"

namespace {

using hosttest::eventually;
using receipts::count_of;
using namespace std::chrono_literals;

std::string dword(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
  return text;
}

// The host's resident memory in bytes.
long long resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    long long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %lld kB", &kib) == 1) return kib * 1024;
  }
  return -1;
}

class ScannerLine : public hosttest::host_program_test {
 protected:
  std::vector<std::string> scans_at_engine() const {
    std::vector<std::string> scans;
    for (const fake_engine::packet &p : engine_.received([](const fake_engine::packet &p) {
           return p.valid && p.type == fake_engine::kMessage && p.kind == kScanKind;
         })) {
      scans.push_back(p.payload);
    }
    return scans;
  }
  bool engine_got(const std::string &scan) const {
    return eventually([&] {
      const std::vector<std::string> scans = scans_at_engine();
      return !scans.empty() && scans.back() == scan;
    });
  }
  // The scanner sends bytes, as fast as the host takes them.
  void send(const std::string &bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t sent = scanner_.write_some(bytes.data() + at, bytes.size() - at);
      if (sent == 0) std::this_thread::sleep_for(1ms);
      at += sent;
    }
  }

  const std::string block_ = hosttest::fresh_block();
  const uint16_t port_ = hosttest::held_port("127.0.0.1", 0).port();  // free again
  fake_engine::engine engine_{{block_ + "3", block_ + "2", port_}};
  hosttest::pty_line scanner_;
  hosttest::pty_line pos_side_;
};

TEST_F(ScannerLine, AStuckLineKeepsMemoryFlatIsToldOnceAndTheNextScanGoesThrough) {
  ASSERT_TRUE(engine_.started() && scanner_.open() && pos_side_.open());
  std::ofstream(box_.registry()) << "\"POSID\"=\"1\"\n\"Binding\"=\"" << block_ << "1\"\n"
                                 << "\"Netmask\"=\"255.255.255.252\"\n\"McastPort\"=" << dword(port_) << "\n"
                                 << "\"SlaveLocal\"=" << dword(0) << "\n\"OutputPrn\"=\"NIL\"\n"
                                 << "\"Prn_InputEnabled\"=" << dword(0) << "\n\"ScanType\"=\"Serial\"\n"
                                 << "\"ScanPort\"=" << dword(5) << "\n\"ScanIntPort\"=" << dword(6) << "\n"
                                 << "\"ScanBaud\"=" << dword(115200) << "\n"
                                 << "\"COM5\"=\"" << scanner_.path() << "\"\n\"COM6\"=\"" << pos_side_.path()
                                 << "\"\n";
  // The sanitizer would keep what is freed for a while, which is no growth.
  const char *options = std::getenv("ASAN_OPTIONS");
  const pid_t host =
      box_.start(hosttest::host_program(), {},
                 {"ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") + ":quarantine_size_mb=1"});
  const auto journal = [&] { return box_.error_output(host); };
  ASSERT_TRUE(eventually([&] {
    return journal().find("Opened scanner input port 5") != std::string::npos &&
           journal().find(" detected") != std::string::npos;
  })) << journal();
  const std::string first = "4006381333931";
  send(first);
  ASSERT_TRUE(engine_got(first)) << journal();

  const long long before = resident_bytes(host);
  constexpr std::size_t kStuck = 32 << 20;
  std::string stuck(kStuck, '\0');
  for (std::size_t i = 0; i < kStuck; ++i) stuck[i] = static_cast<char>('0' + i % 10);
  send(stuck);
  ASSERT_TRUE(eventually([&] { return scanner_.unread() == 0; })) << journal();
  const long long after = resident_bytes(host);
  // The fault kept the whole line: 32 MiB and more.
  EXPECT_LT(after - before, 8LL << 20) << before << " before, " << after << " after";

  // The scanner's pause before its next scan.
  std::this_thread::sleep_for(1s);
  const std::string next = "4006381333948";
  send(next);
  ASSERT_TRUE(engine_got(next)) << journal();
  for (const std::string &scan : scans_at_engine()) {
    EXPECT_LE(scan.size(), static_cast<std::size_t>(serial_scanner::kMaxScanBytes));
  }
  EXPECT_EQ(count_of(journal(), "Serial scanner: a scan ran past 4096 bytes without a pause"), 1u) << journal();
  EXPECT_EQ(count_of(journal(), "Serial scanner: "), 1u) << journal();
}

}  // namespace
