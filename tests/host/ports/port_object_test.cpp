// Port objects on socat pty pairs and a FIFO, with a real event loop on the
// test's thread standing for the main window's, and the byte ring between
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "host/ports/fileunit.h"
#include "port_fixture.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::eventually;
using hosttest::pty_pair;
using hosttest::pump_events;
using hosttest::pumped_until;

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

QString qpath(const fs::path &path) { return QString::fromStdString(path.string()); }

// What port objects signal, as an owner sees it: input is taken from the
// port when it is announced, as the main window does.
class recorder {
 public:
  void watch(file_stream &stream) {
    QObject::connect(&stream, &file_stream::input_available, &stream, [this, &stream](int id) {
      inputs.push_back(id);
      received += take_all(stream);
    });
    QObject::connect(&stream, &file_stream::port_status, &stream,
                     [this](int id, bool opened) { statuses.emplace_back(id, opened); });
    QObject::connect(&stream, &file_stream::log, &stream, [this](const QString &text) { logs << text; });
  }
  int count_logs(const QString &start) const {
    return static_cast<int>(
        std::count_if(logs.begin(), logs.end(), [&](const QString &line) { return line.startsWith(start); }));
  }

  std::vector<int> inputs;
  std::string received;
  std::vector<std::pair<int, bool>> statuses;
  QStringList logs;
};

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

TEST_F(PortObject, ReadsAndWritesAPtyAnnouncingInputOneNoticeAtATime) {
  pty_pair pos(box_, "pos");
  const QString missing = qpath(box_.root() / "missing");
  const QString device = QString::fromStdString(pos.near());
  file_stream stream(file_stream::kAuxInput);
  events_.watch(stream);
  stream.file_add_name(missing);
  stream.file_add_name(device);
  ASSERT_TRUE(stream.file_start());
  ASSERT_TRUE(pumped_until([&] { return !events_.statuses.empty(); }));
  EXPECT_EQ(events_.statuses.front(), std::make_pair(2, true));

  std::string job(30000, '\0');
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
  std::thread writer([&] { pos.write(job); });
  // With the owner's loop held, the worker fills the ring in many reads
  // and queues one notice for them all.
  EXPECT_TRUE(eventually([&] { return stream.input_count() == ring_buff::kCapacity; }));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(events_.inputs.size(), 1u);
  // Every byte is announced: the owner reads only when told.
  EXPECT_TRUE(pumped_until([&] { return events_.received.size() >= job.size(); }));
  writer.join();
  EXPECT_TRUE(events_.received == job);
  EXPECT_TRUE(std::all_of(events_.inputs.begin(), events_.inputs.end(), [](int id) { return id == 2; }));

  write_all(stream, "reply\x10\x04");
  std::string back;
  EXPECT_TRUE(pumped_until([&] { pos.read_into(back); return back.size() >= 7; }));
  EXPECT_EQ(back, "reply\x10\x04");
  stream.file_terminate();
  EXPECT_FALSE(stream.started());
  pump_events(50);
  EXPECT_EQ(events_.logs, (QStringList{"Opening " + missing, "Opening " + device, "Opened " + device + " ok",
                                       device + " terminating", device + " I/O thread stopping",
                                       device + " I/O thread terminated", device + " terminated"}));
}

TEST_F(PortObject, APortThatNeverOpensIsReportedOnceAndTriedAgain) {
  file_stream stream(file_stream::kPosInput);
  events_.watch(stream);
  EXPECT_FALSE(stream.file_start());  // no path
  const fs::path late = box_.root() / "late";
  stream.file_add_name(qpath(late));
  ASSERT_TRUE(stream.file_start());
  pump_events(2600);  // the first attempt and at least one more
  ASSERT_EQ(events_.statuses.size(), 1u);
  EXPECT_EQ(events_.statuses.front(), std::make_pair(0, false));
  EXPECT_EQ(events_.count_logs("Error opening " + qpath(late)), 1);
  std::ofstream(late).put('x');
  EXPECT_TRUE(pumped_until([&] { return events_.statuses.size() == 2u; }));
  EXPECT_EQ(events_.statuses.back(), std::make_pair(0, true));
}

TEST_F(PortObject, AnOutputOnlyDeviceIsLetGoWhenIdleAndTakenAgainSilently) {
  const fs::path fifo = box_.root() / "lp0";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  file_stream stream(file_stream::kPrinterOutput);
  events_.watch(stream);
  stream.unidirectional = true;
  stream.file_add_name(qpath(fifo));
  ASSERT_TRUE(stream.file_start());
  std::string got;
  const auto read_fifo = [&] {
    char buf[256];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  };
  write_all(stream, "first job\n");
  EXPECT_TRUE(pumped_until([&] { read_fifo(); return got == "first job\n"; }));
  EXPECT_TRUE(pumped_until([&] { return fds_open_on(fifo) == 1; }))
      << "only the reader's after 100 ms after the last byte";
  write_all(stream, "second job\n");
  EXPECT_TRUE(pumped_until([&] { read_fifo(); return got == "first job\nsecond job\n"; }));
  EXPECT_EQ(events_.count_logs("Opened "), 1);
  EXPECT_EQ(events_.statuses.size(), 1u);
  stream.file_terminate();
  ::close(reader);
}

// The owner's loop does not run while the ports stop: a worker that waited
// for it would hang the stop.
TEST_F(PortObject, BusyPortsStopAtOnceWithoutTheOwnersLoop) {
  pty_pair pos(box_, "pos");
  pty_pair printer(box_, "printer");  // its far side is never read
  pty_pair aux(box_, "aux");
  file_stream input(file_stream::kPosInput);
  file_stream output(file_stream::kPrinterOutput);
  file_stream idle(file_stream::kAuxInput);
  for (const auto &[stream, pair] : {std::pair{&input, &pos}, {&output, &printer}, {&idle, &aux}}) {
    events_.watch(*stream);
    stream->file_add_name(QString::fromStdString(pair->near()));
    ASSERT_TRUE(stream->file_start());
  }
  ASSERT_TRUE(pumped_until([&] { return events_.statuses.size() == 3u; }));

  // Input keeps coming, slowly enough that the ring does not fill.
  std::atomic<bool> typing{true};
  std::thread writer([&] {
    while (typing) {
      pos.write_some("0");
      std::this_thread::sleep_for(1ms);
    }
  });
  // The printer takes nothing more: the ring stays full, the worker retries its write.
  ASSERT_TRUE(eventually(
      [&] {
        while (!output.file_full()) output.file_write('p');
        std::this_thread::sleep_for(100ms);
        return output.file_full();
      }));
  ASSERT_GT(input.input_count(), 0);

  alarm(10);  // a hanging stop ends the test here, not at ctest's limit
  const auto begin = std::chrono::steady_clock::now();
  input.file_terminate();
  output.file_terminate();
  idle.file_terminate();
  const auto took = std::chrono::steady_clock::now() - begin;
  alarm(0);
  typing = false;
  writer.join();
  EXPECT_LT(took, 5s);  // a stop that waited on the full port would not end at all
  EXPECT_FALSE(input.started() || output.started() || idle.started());
  // What came in before the stop was announced and is still taken.
  const int32_t waiting = input.input_count();
  EXPECT_TRUE(pumped_until([&] { return events_.received.size() >= static_cast<std::size_t>(waiting); }));
}

// The first worker queues its notice and is replaced before the owner's loop
// runs: only the new worker's state arrives.
TEST_F(PortObject, ARestartedPortReportsOnlyTheNewWorkersStatus) {
  pty_pair pos(box_, "pos");
  const QString device = QString::fromStdString(pos.near());
  const QString missing = qpath(box_.root() / "missing");
  struct restart {
    QString first, second;
    bool second_opens;
  };
  for (const restart &row : {restart{device, missing, false}, restart{missing, device, true}}) {
    recorder events;
    file_stream stream(file_stream::kPosInput);
    events.watch(stream);
    stream.file_add_name(row.first);
    ASSERT_TRUE(stream.file_start());
    std::this_thread::sleep_for(300ms);  // the first attempt is long done
    stream.file_clear_names();
    stream.file_add_name(row.second);
    ASSERT_TRUE(stream.file_start());
    const QString first_line = row.second_opens ? "Error opening " + missing : "Opened " + device + " ok";
    const QString second_line = row.second_opens ? "Opened " + device + " ok" : "Error opening " + missing;
    EXPECT_TRUE(pumped_until([&] { return events.count_logs(second_line) == 1; })) << row.second.toStdString();
    pump_events(100);
    // The first worker's line is there: it got as far as its notice, which
    // goes right before it (opened) or right after it (failed).
    EXPECT_EQ(events.count_logs(first_line), 1) << row.first.toStdString();
    EXPECT_EQ(events.statuses, (std::vector{std::pair{0, row.second_opens}})) << row.second.toStdString();
  }
}

}  // namespace
