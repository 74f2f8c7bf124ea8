// The raw print queue's machine on its worker thread against a private print
// server: documents byte for byte, the idle and size ends, queues that fail
// and are tried again, a print server that hangs while the owner's thread
// goes on serving, and the end of the machine.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cups_server.h"
#include "event_loop.h"
#include "host/printing/raw_print_machine.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using machine = raw_print_machine;
using jobs = std::vector<std::string>;
using hosttest::pumped_until;

QCoreApplication &application() {
  static int argc = 1;
  static char name[] = "raw-queue-test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication *app = new QCoreApplication(argc, argv);
  return *app;
}

void pump_for(std::chrono::milliseconds time) {
  pumped_until([] { return false; }, time);
}

QByteArray bytes_of(const std::string &text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

struct log_line {
  QString text;
  event_kind kind;
  qint64 at_ms;
};

// A machine on the private server's queue, served every 25 ms from the
// owner's thread as the engine's service does, which also notes the longest
// gap between two services.
class RawPrintMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    ASSERT_TRUE(cups_.start()) << "cupsd did not come up";
    clock_.start();
    engine_service_.setInterval(25);
    QObject::connect(&engine_service_, &QTimer::timeout, [this] {
      const qint64 now = clock_.elapsed();
      longest_gap_ms_ = std::max(longest_gap_ms_, now - last_service_ms_);
      last_service_ms_ = now;
      if (machine_) machine_->service();
    });
    start_machine();
    restart_gap();
    engine_service_.start();
  }

  void start_machine() {
    machine_ = std::make_unique<machine>();
    machine_->set_queue(QString::fromStdString(cups_.queue()));
    // Its failures go out as lines of their own, for the owner to sum up.
    for (auto line : {&machine::log, &machine::failed}) {
      QObject::connect(machine_.get(), line, [this](const QString &text, event_kind kind) {
        lines_.push_back({text, kind, clock_.elapsed()});
      });
    }
  }
  // Hands bytes over as the host's printer drain does.
  void feed(const std::string &bytes) {
    machine_->put(bytes_of(bytes));
    machine_->service();
  }
  void restart_gap() {
    last_service_ms_ = clock_.elapsed();
    longest_gap_ms_ = 0;
  }
  bool printed(const jobs &expected, std::chrono::milliseconds timeout = 15s) {
    return pumped_until([&] { return cups_.printed() == expected; }, timeout);
  }
  // The jobs the queue printed, for a failure's message.
  std::string jobs_seen() const {
    std::string seen = "jobs printed:";
    for (const std::string &job : cups_.printed()) seen += "\n  \"" + job + "\"";
    return seen;
  }
  bool reaches(machine::win_prn_states state, std::chrono::milliseconds timeout = 5s) {
    return pumped_until([&] { return machine_->state() == state; }, timeout);
  }
  // The index of the first line matching from "from" on; lines_.size() when none.
  std::size_t find_line(const QRegularExpression &pattern, std::size_t from = 0) const {
    while (from < lines_.size() && !pattern.match(lines_[from].text).hasMatch()) ++from;
    return from;
  }
  int count_lines(const QString &text) const {
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const log_line &l) { return l.text == text; }));
  }

  hosttest::sandbox box_;
  hosttest::cups_server cups_{box_, "receipts"};
  std::unique_ptr<machine> machine_;  // ended before the server
  QTimer engine_service_;
  QElapsedTimer clock_;
  qint64 last_service_ms_ = 0;
  qint64 longest_gap_ms_ = 0;
  std::vector<log_line> lines_;
};

// The idle time counts from the document's last write, which the print
// server may hold up under load: bytes meant to come later than it follow
// once the document has ended, and that end must not have come before the
// idle time had passed.
TEST_F(RawPrintMachine, BytesWithinTheIdleTimeOutMakeOneJobAndLaterBytesAnother) {
  const std::string first = "first part\n";
  const std::string second("second part\x1bi\0", 15);
  constexpr std::chrono::milliseconds kAfterTheEnd{-1};
  struct pause_case {
    int idle_ms;
    std::chrono::milliseconds gap;  // kAfterTheEnd: once the first document ended
    jobs expected;
  };
  const pause_case cases[] = {
      {machine::kWinPrnTimeoutMs, 150ms, {first + second}},
      {machine::kWinPrnTimeoutMs, kAfterTheEnd, {first, second}},
      {2500, 1200ms, {first + second}},
  };
  const QRegularExpression doc_end("^QEnd Doc$");
  jobs all;
  for (const pause_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.idle_ms << " ms idle, " << c.gap.count() << " ms apart");
    const int started = count_lines("QStart Doc");
    machine_->set_idle_timeout(c.idle_ms);
    const std::size_t lines_before = lines_.size();
    const qint64 fed_ms = clock_.elapsed();
    feed(first);
    if (c.gap == kAfterTheEnd) {
      ASSERT_TRUE(pumped_until([&] { return find_line(doc_end, lines_before) < lines_.size(); }));
      EXPECT_GE(lines_[find_line(doc_end, lines_before)].at_ms - fed_ms, c.idle_ms) << "ended before the idle time";
    } else {
      pump_for(c.gap);
    }
    feed(second);
    all.insert(all.end(), c.expected.begin(), c.expected.end());
    ASSERT_TRUE(printed(all)) << jobs_seen();
    ASSERT_TRUE(reaches(machine::winIdle));
    pump_for(std::chrono::milliseconds(c.idle_ms + 300));  // no job follows
    EXPECT_EQ(cups_.printed(), all);
    EXPECT_EQ(machine_->buffered(), 0);
    EXPECT_EQ(count_lines("QStart Doc") - started, static_cast<int>(c.expected.size()));
  }
  EXPECT_EQ(count_lines("QEnd Doc"), count_lines("QStart Doc"));
}

TEST_F(RawPrintMachine, ADocumentIsEndedPastOneMebibyteAndTheRestStartsAnother) {
  std::mt19937 random(7);
  std::string data(machine::kWinPrnMaxDocBytes + 200000, '\0');
  for (char &c : data) c = static_cast<char>(random());
  for (std::size_t at = 0; at < data.size();) {
    const auto take = std::min<std::size_t>(static_cast<std::size_t>(machine_->room()), data.size() - at);
    if (take > 0) feed(data.substr(at, take));
    at += take;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  ASSERT_TRUE(pumped_until([&] { return cups_.printed().size() == 2; }));
  const jobs got = cups_.printed();
  EXPECT_GE(got[0].size(), static_cast<std::size_t>(machine::kWinPrnMaxDocBytes));
  EXPECT_LT(got[0].size(), static_cast<std::size_t>(machine::kWinPrnMaxDocBytes + machine::kWinPrnBufBytes));
  EXPECT_TRUE(got[0] + got[1] == data) << "the bytes arrived changed or out of order";
}

// A queue that fails keeps every byte (an open document's go back in front)
// and is tried again 5 s later.
class RawPrintMachineFailing;
struct failing_queue {
  const char *name;
  std::function<void(RawPrintMachineFailing &)> fail;  // feeds the first bytes
  const char *failure;                                  // the line it logs
  event_kind kind;
  std::function<void(RawPrintMachineFailing &)> mend;
};

class RawPrintMachineFailing : public RawPrintMachine, public testing::WithParamInterface<failing_queue> {
 public:
  void feed_first() { feed(first); }
  void open_document() { ASSERT_TRUE(reaches(machine::winWaitWrite)); }
  hosttest::cups_server &server() { return cups_; }
  machine &printer() { return *machine_; }
  const std::string first = "kept while the queue is away\n";
};

TEST_P(RawPrintMachineFailing, IsTriedAgainFiveSecondsLaterAndPrintsEveryByte) {
  const failing_queue &c = GetParam();
  const std::string later = "and what came later\n";
  c.fail(*this);
  const QRegularExpression failure(c.failure);
  ASSERT_TRUE(pumped_until([&] { return find_line(failure) < lines_.size(); }));
  const log_line failed = lines_[find_line(failure)];
  EXPECT_EQ(failed.kind, c.kind);
  ASSERT_TRUE(reaches(machine::winRetryWait));
  feed(later);
  EXPECT_EQ(machine_->buffered(), static_cast<qsizetype>(first.size() + later.size()));

  c.mend(*this);
  // A print server started again can be slow to take jobs on a loaded machine.
  ASSERT_TRUE(printed({first + later}, 30s)) << jobs_seen();
  const std::size_t restarted = find_line(QRegularExpression("^QStart Doc$"), find_line(failure));
  ASSERT_LT(restarted, lines_.size());
  const qint64 retry_ms = lines_[restarted].at_ms - failed.at_ms;
  EXPECT_GE(retry_ms, 4800);
  EXPECT_LE(retry_ms, 8000);
  EXPECT_EQ(find_line(failure, find_line(failure) + 1), lines_.size()) << "logged again";
}

INSTANTIATE_TEST_SUITE_P(
    Queues, RawPrintMachineFailing,
    testing::Values(
        failing_queue{"Missing",
                      [](RawPrintMachineFailing &f) {
                        f.printer().set_queue("missing");
                        f.feed_first();
                      },
                      "^QFailed to open printer : missing$", seError,
                      [](RawPrintMachineFailing &f) {
                        f.printer().set_queue(QString::fromStdString(f.server().queue()));
                      }},
        failing_queue{"Refusing",
                      [](RawPrintMachineFailing &f) {
                        ASSERT_TRUE(f.server().set_accepting(false));
                        f.feed_first();
                      },
                      "^QStart Doc Failed, Retry \\(\\d+\\)$", seInfo,
                      [](RawPrintMachineFailing &f) { ASSERT_TRUE(f.server().set_accepting(true)); }},
        failing_queue{"ServerLostWithADocumentOpen",
                      [](RawPrintMachineFailing &f) {
                        // The document stays open until the server is gone, however
                        // long the test takes to stop it, then ends as usual.
                        f.printer().set_idle_timeout(24 * 60 * 60 * 1000);
                        f.feed_first();
                        f.open_document();
                        f.server().stop();
                        f.printer().set_idle_timeout(machine::kWinPrnTimeoutMs);
                      },
                      "^QEnd Doc Failed, Retry \\(\\d+\\)$", seInfo,
                      [](RawPrintMachineFailing &f) { ASSERT_TRUE(f.server().start()); }}),
    [](const testing::TestParamInfo<failing_queue> &queue) { return std::string(queue.param.name); });

TEST_F(RawPrintMachine, AHangingPrintServerHoldsOnlyTheWorker) {
  const std::string before = "written before the server hung\n";
  feed(before);
  ASSERT_TRUE(reaches(machine::winWaitWrite));
  cups_.pause();
  // The idle end of the document now waits for an answer that does not come.
  ASSERT_TRUE(pumped_until([&] { return count_lines("QEnd Doc") == 1; }));
  restart_gap();
  std::string during;
  qint64 longest_call_ms = 0;
  QElapsedTimer held;
  held.start();
  while (held.elapsed() < 2500) {
    const std::string piece = "line " + std::to_string(during.size()) + "\n";
    QElapsedTimer call;
    call.start();
    machine_->set_queue(QString::fromStdString(cups_.queue()));
    feed(piece);
    (void)machine_->state();
    (void)machine_->buffered();
    longest_call_ms = std::max(longest_call_ms, call.elapsed());
    during += piece;
    pump_for(50ms);
  }
  EXPECT_LT(longest_call_ms, 250);
  EXPECT_LT(longest_gap_ms_, 1000) << "the owner's thread stood still";
  EXPECT_TRUE(cups_.printed().empty());
  EXPECT_EQ(machine_->buffered(), static_cast<qsizetype>(before.size() + during.size()));

  cups_.resume();
  EXPECT_TRUE(printed({before, during}));
}

// The end prints what the open document holds; a hanging server holds it
// about a second, and the worker left to itself prints once it answers.
TEST_F(RawPrintMachine, TheEndPrintsTheOpenDocumentAndWaitsBrieflyForAHangingServer) {
  jobs all;
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the server hangs" : "the server answers");
    const std::string text = hangs ? "printed once the server answers\n" : "the last receipt\n";
    if (!machine_) start_machine();
    machine_->set_idle_timeout(60000);
    feed(text);
    ASSERT_TRUE(reaches(machine::winWaitWrite));
    if (hangs) cups_.pause();
    QElapsedTimer ending;
    ending.start();
    machine_.reset();
    if (hangs) {
      EXPECT_LT(ending.elapsed(), 2500);
      cups_.resume();
    }
    all.push_back(text);
    EXPECT_TRUE(printed(all));
  }
  pump_for(300ms);  // the left worker's thread is deleted on this thread
}

}  // namespace
