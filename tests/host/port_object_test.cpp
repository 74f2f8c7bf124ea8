// Port objects on socat pty pairs and a FIFO, with a real event loop on the
// test's thread standing for the main window's, and the byte ring between
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "host/fileunit.h"
#include "port_fixture.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::pty_pair;
using hosttest::pump_events;
using hosttest::pumped_until;

// What a port object reports, on the test's thread.
class recorder : public QObject, public port_events {
 public:
  QObject *message_target() override { return this; }
  void input_available(int id) override { inputs.push_back(id); }
  void port_status(int id, bool opened) override { statuses.emplace_back(id, opened); }
  void post_log(const QString &text, event_kind) override {
    const std::lock_guard<std::mutex> hold(lock);
    logs << text;
  }
  int count_logs(const QString &start) {
    const std::lock_guard<std::mutex> hold(lock);
    return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](const QString &l) { return l.startsWith(start); }));
  }
  std::vector<int> inputs;
  std::vector<std::pair<int, bool>> statuses;
  std::mutex lock;
  QStringList logs;
};

std::string take_all(file_stream &stream) {
  std::string got;
  uint8_t c = 0;
  while (stream.file_read(c)) got.push_back(static_cast<char>(c));
  return got;
}

void write_all(file_stream &stream, const std::string &bytes) {
  for (char c : bytes) {
    while (stream.file_full()) pump_events(1);
    stream.file_write(static_cast<uint8_t>(c));
  }
}

int fds_open_on(const fs::path &path) {
  int count = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

class PortObject : public ::testing::Test {
 protected:
  PortObject() { hosttest::ensure_application(); }

  hosttest::sandbox box_;
  recorder events_;
};

TEST(RingBuff, HoldsOneByteLessThanItsPlacesAndWrapsInOrder) {
  auto ring = std::make_unique<ring_buff>();
  int stored = 0;
  while (ring_buff_put(*ring, static_cast<uint8_t>(stored))) ++stored;
  EXPECT_EQ(stored, 10239);
  EXPECT_EQ(ring_buff_free(*ring), 0);
  uint8_t c = 0;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(ring_buff_get(*ring, c));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(ring_buff_put(*ring, static_cast<uint8_t>(stored + i)));
  for (int i = 5000; i < stored + 5000; ++i) {
    ASSERT_TRUE(ring_buff_get(*ring, c));
    ASSERT_EQ(c, static_cast<uint8_t>(i));
  }
  EXPECT_FALSE(ring_buff_get(*ring, c));
}

TEST_F(PortObject, ReadsAndWritesAPtyAndNamesItselfInEveryInputMessage) {
  pty_pair pos(box_, "pos");
  file_stream stream(file_stream::kAuxInput);
  stream.file_add_name(QString::fromStdString((box_.root() / "missing").string()));
  stream.file_add_name(QString::fromStdString(pos.near()));
  ASSERT_TRUE(stream.file_start(events_));
  ASSERT_TRUE(pumped_until([&] { return !events_.statuses.empty(); }, 5s));
  EXPECT_EQ(events_.statuses.front(), std::make_pair(2, true));
  EXPECT_EQ(events_.count_logs("Opened " + QString::fromStdString(pos.near()) + " ok"), 1);

  std::string job(30000, '\0');
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
  std::thread writer([&] { pos.write(job); });
  std::string got;
  EXPECT_TRUE(pumped_until(
      [&] {
        got += take_all(stream);
        return got.size() >= job.size();
      },
      10s));
  writer.join();
  EXPECT_EQ(got, job);
  EXPECT_FALSE(events_.inputs.empty());
  EXPECT_TRUE(std::all_of(events_.inputs.begin(), events_.inputs.end(), [](int id) { return id == 2; }));

  write_all(stream, "reply\x10\x04");
  std::string back;
  EXPECT_TRUE(pumped_until([&] { pos.read_into(back); return back.size() >= 7; }, 5s));
  EXPECT_EQ(back, "reply\x10\x04");
  stream.file_terminate();
  EXPECT_FALSE(stream.started());
  EXPECT_EQ(events_.count_logs(QString::fromStdString(pos.near()) + " terminated"), 1);
}

TEST_F(PortObject, APortThatNeverOpensIsReportedOnceAndTriedAgain) {
  file_stream stream(file_stream::kPosInput);
  EXPECT_FALSE(stream.file_start(events_));  // no path
  const fs::path late = box_.root() / "late";
  stream.file_add_name(QString::fromStdString(late.string()));
  ASSERT_TRUE(stream.file_start(events_));
  pump_events(2600);  // the first attempt and at least one more
  ASSERT_EQ(events_.statuses.size(), 1u);
  EXPECT_EQ(events_.statuses.front(), std::make_pair(0, false));
  EXPECT_EQ(events_.count_logs("Error opening " + QString::fromStdString(late.string())), 1);
  std::ofstream(late).put('x');
  EXPECT_TRUE(pumped_until([&] { return events_.statuses.size() == 2u; }, 5s));
  EXPECT_EQ(events_.statuses.back(), std::make_pair(0, true));
}

TEST_F(PortObject, AnOutputOnlyDeviceIsLetGoWhenIdleAndTakenAgainSilently) {
  const fs::path fifo = box_.root() / "lp0";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  file_stream stream(file_stream::kPrinterOutput);
  stream.unidirectional = true;
  stream.file_add_name(QString::fromStdString(fifo.string()));
  ASSERT_TRUE(stream.file_start(events_));
  std::string got;
  const auto read_fifo = [&] {
    char buf[256];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  };
  write_all(stream, "first job\n");
  EXPECT_TRUE(pumped_until([&] { read_fifo(); return got == "first job\n"; }, 5s));
  EXPECT_TRUE(pumped_until([&] { return fds_open_on(fifo) == 1; }, 2s)) << "only the reader's after 100 ms after the last byte";
  write_all(stream, "second job\n");
  EXPECT_TRUE(pumped_until([&] { read_fifo(); return got == "first job\nsecond job\n"; }, 5s));
  EXPECT_EQ(events_.count_logs("Opened "), 1);
  EXPECT_EQ(events_.statuses.size(), 1u);
  stream.file_terminate();
  ::close(reader);
}

}  // namespace
