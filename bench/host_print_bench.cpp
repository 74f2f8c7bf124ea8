// The host's added latency on the print path: from the last byte of a 2 KB
// receipt written to the POS end of a pty pair until the last byte reaches
// the FILE output, through the port workers, the 30 ms batching pause and
// the real engine; and what the host's process spends, on every thread,
// on 1,000 receipt lines (counter cpu_ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "common/escpos_table.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "imagebuild/imagebuild.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

std::string two_kb_receipt() {
  std::string r = "\x1b@";
  for (int i = 0; r.size() < 2000; ++i) r += "Item " + std::to_string(i) + "                                  1.00\n";
  return r + std::string("\x1dV\x00", 3);  // a full cut ends the receipt
}

std::string thousand_lines() {
  std::string r;
  for (int receipt = 0; receipt < 50; ++receipt) {
    r += "\x1b@";
    for (int i = 0; i < 20; ++i) r += "Item " + std::to_string(receipt * 20 + i) + "                              1.00\n";
    r += std::string("\x1dV\x00", 3);
  }
  return r;
}

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_ReceiptLatency(benchmark::State &state) {
  char dir_template[] = "/tmp/host-print-bench-XXXXXX";
  const fs::path root = mkdtemp(dir_template);
  for (const char *sub : {"data/data", "ini", "forms", "run"}) fs::create_directories(root / sub);
  setenv("TAVOLY_DATA_DIR", (root / "data").c_str(), 1);
  setenv("TAVOLY_REGISTRY", (root / "registry").c_str(), 1);
  setenv("TAVOLY_INI_DIR", (root / "ini").c_str(), 1);
  setenv("TAVOLY_FORMS_DIR", (root / "forms").c_str(), 1);
  setenv("TAVOLY_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string image = imagebuild::build_image(
      {{"/control.rfs", escpos::receipt_printer_table()}, {"/um_437", escpos::pc437_map_table()}});
  std::ofstream(root / "data/data/config.img", std::ios::binary) << imagebuild::stored_config(image, 1);
  const fs::path printer = root / "data/printer.prn";
  { std::ofstream create(printer); }

  const std::string near = (root / "near").string(), far = (root / "far").string();
  std::string a = "pty,raw,echo=0,link=" + near, b = "pty,raw,echo=0,link=" + far;
  char socat[] = "/usr/bin/socat";
  char *argv[] = {socat, a.data(), b.data(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, socat, nullptr, nullptr, argv, environ);
  while (!fs::exists(near) || !fs::exists(far)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int pos = ::open(far.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios tio{};
  tcgetattr(pos, &tio);
  cfmakeraw(&tio);
  tcsetattr(pos, TCSANOW, &tio);

  static int argc = 1;
  static char name[] = "host-print-bench";
  static char *args[] = {name, nullptr};
  global_init({});
  QApplication app(argc, args);
  {
    Tmain main(settings_paths::defaults(), TAVOLY_SLAVE_LIBRARY);
    sys_log log((root / "data").string() + '/');
    main.set_sys_log(&log);
    main.initialise();
    host_settings &s = main.settings();
    s.InputDevice = QString::fromStdString(near);
    s.InputEnabled = true;
    s.outputprn = "FILE";
    s.FilePrn = QString::fromStdString(printer.string());
    s.outputuni = false;
    main.setup_ports();
    main.status()->set_network(true);  // the engine's ping answer
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    const std::string receipt = state.range(0) == 0 ? two_kb_receipt() : thousand_lines();
    double cpu_ms = 0;
    for (auto _ : state) {
      const double cpu_before = process_cpu_ms();
      const auto before = fs::file_size(printer);
      // The host runs on this thread: what the pair cannot take now is
      // written as it takes it, the host serving its ports meanwhile.
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at < receipt.size();) {
        const ssize_t n = ::write(pos, receipt.data() + at, receipt.size() - at);
        if (n > 0) at += static_cast<std::size_t>(n);
        if (at < receipt.size()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      }
      while (fs::file_size(printer) < before + receipt.size()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(15)) {
          state.SkipWithError("the receipt did not arrive");
          break;
        }
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      cpu_ms += process_cpu_ms() - cpu_before;
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu_ms / static_cast<double>(state.iterations()));
  }
  ::close(pos);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(root);
}
// 0: one 2 KB receipt; 1: 1,000 lines in 50 receipts.
BENCHMARK(BM_ReceiptLatency)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
