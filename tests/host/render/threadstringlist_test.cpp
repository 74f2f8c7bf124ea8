// The renderer's job queue: real threads adding, taking and deleting at once,
// the lock held across LockList/UnlockList and across a load, and the list's
// text forms (lines, comma and delimited text, files) read back as written.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QTemporaryDir>
#include <atomic>
#include <climits>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "host/render/threadstringlist.h"
#include "sandbox.h"

// Failures show the strings, not their bytes.
static void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using namespace std::chrono_literals;
using hosttest::eventually;

constexpr int kJobs = 10000;
// Long enough for a writer that is not held out to have added its entry.
constexpr auto kHeldOut = 200ms;

QStringList entries(TThreadStringList &list) {
  const QStringList copy = list.LockList();
  list.UnlockList();
  return copy;
}

QString job(char writer, int n) { return QString(QChar(writer)) + QString::number(n); }

// Adds one entry on its own thread, which has started once this is built.
class writer_thread {
 public:
  writer_thread(TThreadStringList &list, const QString &text)
      : thread_([this, &list, text] {
          started_ = true;
          list.Add(text);
          added_ = true;
        }) {
    EXPECT_TRUE(eventually([this] { return started_.load(); }));
  }
  ~writer_thread() { thread_.join(); }
  bool added() const { return added_; }
  bool wait_added() const { return eventually([this] { return added_.load(); }); }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> added_{false};
  std::thread thread_;
};

TEST(ThreadStringList, TwoWritersAtOnceLoseNothing) {
  TThreadStringList list;
  std::vector<int> placed_at(kJobs);
  std::thread single([&] {
    for (int n = 0; n < kJobs; ++n) placed_at[n] = list.Add(job('a', n));
  });
  std::thread batches([&] {
    for (int n = 0; n < kJobs; n += 100) {
      QStringList batch;
      for (int k = n; k < n + 100; ++k) batch.append(job('b', k));
      list.AddStrings(batch);
    }
  });
  single.join();
  batches.join();

  const QStringList all = entries(list);
  ASSERT_EQ(all.size(), 2 * kJobs);
  QStringList expected;
  for (int n = 0; n < kJobs; ++n) expected << job('a', n) << job('b', n);
  QStringList sorted = all;
  sorted.sort();
  expected.sort();
  EXPECT_TRUE(sorted == expected) << "an entry is missing or doubled";
  // Add's index is where the entry landed; a batch lands in one piece.
  int misplaced = 0;
  for (int n = 0; n < kJobs; ++n) misplaced += all[placed_at[n]] != job('a', n);
  for (int n = 0; n < kJobs; n += 100) {
    const qsizetype first = all.indexOf(job('b', n));
    for (int k = 0; k < 100; ++k) misplaced += all.value(first + k) != job('b', n + k);
  }
  EXPECT_EQ(misplaced, 0);
}

TEST(ThreadStringList, OneReaderTakesEveryJobOnceInOrderWhileTwoWritersAdd) {
  TThreadStringList list;
  std::atomic<int> writers_done{0};
  const auto writer = [&](char name) {
    for (int n = 0; n < kJobs; ++n) list.Add(job(name, n));
    ++writers_done;
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  // The renderer's worker: count, take the first, delete it.
  int next_a = 0;
  int next_b = 0;
  int faults = 0;
  while (writers_done < 2 || list.Count() > 0) {
    if (list.Count() == 0) {
      std::this_thread::yield();
      continue;
    }
    const QString taken = list.Strings(0);
    if (!list.Delete(0)) {
      ++faults;
      break;
    }
    if (taken == job('a', next_a)) {
      ++next_a;
    } else if (taken == job('b', next_b)) {
      ++next_b;
    } else {
      ++faults;
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(next_a, kJobs);
  EXPECT_EQ(next_b, kJobs);
  EXPECT_EQ(list.Count(), 0);
}

TEST(ThreadStringList, LockListHoldsOtherThreadsOutButNotItsOwner) {
  TThreadStringList list;
  QStringList &held = list.LockList();
  held.append("held");
  EXPECT_EQ(list.Add("own"), 1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Strings(0), "held");
  {
    writer_thread other(list, "other");
    std::this_thread::sleep_for(kHeldOut);
    EXPECT_FALSE(other.added());
    EXPECT_EQ(held.size(), 2);
    list.UnlockList();
    EXPECT_TRUE(other.wait_added());
  }
  EXPECT_EQ(entries(list), QStringList({"held", "own", "other"}));
}

// A buffer whose reads wait until the test lets them go.
class held_buffer : public QBuffer {
 public:
  std::atomic<bool> reading{false};
  std::atomic<bool> release{false};

 protected:
  qint64 readData(char *data, qint64 size) override {
    reading = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return QBuffer::readData(data, size);
  }
};

TEST(ThreadStringList, AnEntryAddedDuringALoadFollowsTheLoadedLines) {
  TThreadStringList list;
  list.Add("stale");
  held_buffer device;
  device.setData("x\r\ny\r\n");
  ASSERT_TRUE(device.open(QIODevice::ReadOnly));
  std::thread loader([&] { EXPECT_TRUE(list.LoadFromStream(device)); });
  EXPECT_TRUE(eventually([&] { return device.reading.load(); }));
  {
    writer_thread other(list, "new");
    std::this_thread::sleep_for(kHeldOut);
    EXPECT_FALSE(other.added());
    device.release = true;
    EXPECT_TRUE(other.wait_added());
  }
  loader.join();
  EXPECT_EQ(entries(list), QStringList({"x", "y", "new"}));
}

TEST(ThreadStringList, EditsSearchesAndSettings) {
  TThreadStringList list;
  // The same job queued twice stays twice.
  EXPECT_EQ(list.Add("job"), 0);
  EXPECT_EQ(list.Add("job"), 1);
  EXPECT_TRUE(list.Insert(0, "size=3"));
  EXPECT_TRUE(list.Insert(3, "name=a=b"));
  EXPECT_TRUE(list.Exchange(0, 3));
  EXPECT_EQ(entries(list), QStringList({"name=a=b", "job", "job", "size=3"}));
  EXPECT_EQ(list.IndexOf("job"), 1);
  EXPECT_EQ(list.IndexOf("Job"), -1);
  EXPECT_EQ(list.IndexOfName("size"), 3);
  EXPECT_EQ(list.IndexOfName("name"), 0);
  EXPECT_EQ(list.IndexOfName("name=a"), -1);
  EXPECT_EQ(list.IndexOfName("job"), -1);

  list.Sort();
  EXPECT_EQ(entries(list), QStringList({"job", "job", "name=a=b", "size=3"}));
  const struct {
    const char *text;
    bool found;
    int index;
  } finds[] = {{"job", true, 0}, {"size=3", true, 3}, {"a", false, 0}, {"m", false, 2}, {"z", false, 4}};
  for (const auto &f : finds) {
    int index = -1;
    EXPECT_EQ(list.Find(f.text, index), f.found) << f.text;
    EXPECT_EQ(index, f.index) << f.text;
  }

  list.SetCapacity(100);
  EXPECT_GE(list.Capacity(), 100);
  EXPECT_EQ(list.Duplicates(), TThreadStringList::dup_ignore);
  list.SetDuplicates(TThreadStringList::dup_error);
  EXPECT_EQ(list.Duplicates(), TThreadStringList::dup_error);
  EXPECT_EQ(list.Add("job"), 4);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(ThreadStringList, IndexesOutOfRangeChangeNothing) {
  TThreadStringList list;
  list.AddStrings({"a", "b"});
  for (const int bad : {-1, 2, INT_MAX, INT_MIN}) {
    EXPECT_FALSE(list.Delete(bad)) << bad;
    EXPECT_FALSE(list.Exchange(0, bad)) << bad;
    EXPECT_FALSE(list.Exchange(bad, 1)) << bad;
    EXPECT_EQ(list.Strings(bad), QString()) << bad;
  }
  for (const int bad : {-1, 3, INT_MAX, INT_MIN}) EXPECT_FALSE(list.Insert(bad, "x")) << bad;
  list.SetCapacity(-1);
  EXPECT_EQ(entries(list), QStringList({"a", "b"}));

  // Find on a list nobody sorted may answer anything, but within the list.
  std::mt19937 random(3);
  for (int round = 0; round < 500; ++round) {
    list.Clear();
    const int count = static_cast<int>(random() % 10);
    for (int i = 0; i < count; ++i) list.Add(QString::number(random() % 6));
    const QString wanted = QString::number(random() % 7);
    int index = -1;
    const bool found = list.Find(wanted, index);
    ASSERT_GE(index, 0);
    ASSERT_LE(index, count);
    if (found) {
      EXPECT_EQ(list.Strings(index), wanted);
    }
  }
}

TEST(ThreadStringList, DelimitedTextRoundTrips) {
  const struct {
    QChar delimiter;
    QStringList list;
    QString text;
  } cases[] = {
      {u',', {}, ""},
      {u',', {""}, R"("")"},
      {u',', {"a", "b"}, "a,b"},
      {u',', {"a b", "c"}, R"("a b",c)"},
      {u',', {"x,y"}, R"("x,y")"},
      {u',', {R"(say "hi")"}, R"("say ""hi""")"},
      {u',', {"a", "", "b"}, R"(a,"",b)"},
      {u',', {"tab\there", "über"}, "\"tab\there\",über"},
      {u';', {"a,b", "c d", "e;f"}, R"(a,b;"c d";"e;f")"},
      {u'|', {"", "x"}, R"(""|x)"},
  };
  for (const auto &c : cases) {
    TThreadStringList list;
    list.SetDelimiter(c.delimiter);
    EXPECT_EQ(list.Delimiter(), c.delimiter);
    list.AddStrings(c.list);
    EXPECT_EQ(list.DelimitedText(), c.text);
    TThreadStringList back;
    back.SetDelimiter(c.delimiter);
    back.SetDelimitedText(c.text);
    EXPECT_EQ(entries(back), c.list) << c.text.toStdString();
    // CommaText uses the comma whatever the delimiter.
    if (c.delimiter != u',') continue;
    back.SetDelimiter(u';');
    EXPECT_EQ(back.CommaText(), c.text);
    back.SetCommaText(c.text);
    EXPECT_EQ(entries(back), c.list) << c.text.toStdString();
  }
}

TEST(ThreadStringList, CommaTextReadsBlanksQuotesAndDelimitersAsTheClassicListDoes) {
  const std::pair<QString, QStringList> reads[] = {
      {"a b,c", {"a", "b", "c"}},  {"  a , b  ", {"a", "b"}},   {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},           {",a", {"", "a"}},           {"\"open", {"open"}},
      {"\"a\"b", {"a", "b"}},      {"\"a\"\"b\"", {"a\"b"}},    {"x\"y", {"x\"y"}},
      {"a\r\nb", {"a", "b"}},      {" ", {}},
  };
  for (const auto &[text, list] : reads) {
    TThreadStringList read;
    read.SetCommaText(text);
    EXPECT_EQ(entries(read), list) << text.toStdString();
  }
}

QString random_text(std::mt19937 &random, int longest) {
  static constexpr char16_t kAlphabet[] = u"ab ,;\"\t\r\n\0\u00fc";
  QString text;
  for (int n = static_cast<int>(random() % (longest + 1)); n > 0; --n) {
    text += QChar(kAlphabet[random() % (std::size(kAlphabet) - 1)]);
  }
  return text;
}

TEST(ThreadStringList, RandomListsAndTextsSurviveTheTextForms) {
  std::mt19937 random(11);
  TThreadStringList list;
  for (int round = 0; round < 3000; ++round) {
    QStringList original;
    for (int n = static_cast<int>(random() % 6); n > 0; --n) original.append(random_text(random, 6));
    for (const QChar delimiter : {u',', u';'}) {
      list.SetDelimiter(delimiter);
      list.Clear();
      list.AddStrings(original);
      list.SetDelimitedText(list.DelimitedText());
      ASSERT_EQ(entries(list), original) << list.DelimitedText().toStdString();
    }
    // Any text reads as a list that its own text reads back as.
    const QString text = random_text(random, 24);
    list.SetCommaText(text);
    const QStringList read = entries(list);
    list.SetCommaText(list.CommaText());
    ASSERT_EQ(entries(list), read) << text.toStdString();
    list.SetText(text);
    const QStringList lines = entries(list);
    list.SetText(list.Text());
    ASSERT_EQ(entries(list), lines) << text.toStdString();
  }
}

TEST(ThreadStringList, TextEndsEveryLineWithCrLfAndSplitsAtAnyLineBreak) {
  const std::pair<QString, QStringList> texts[] = {
      {"a\r\nb\r\n", {"a", "b"}}, {"a\nb", {"a", "b"}},       {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}}, {"a\n\rb", {"a", "", "b"}}, {"", {}},
      {"\r\n", {""}},
  };
  for (const auto &[text, lines] : texts) {
    TThreadStringList list;
    list.SetText(text);
    EXPECT_EQ(entries(list), lines) << text.toStdString();
    QString written;
    for (const QString &line : lines) written += line + "\r\n";
    EXPECT_EQ(list.Text(), written);
    EXPECT_EQ(list.GetText(), written);
  }
}

TEST(ThreadStringList, FilesAndStreamsHoldTheLinesInUtf8) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("jobs.txt");
  TThreadStringList list;
  list.AddStrings({"first job", "", "über"});
  ASSERT_TRUE(list.SaveToFile(path));
  EXPECT_EQ(hosttest::read_file(path.toStdString()), "first job\r\n\r\n\xC3\xBC" "ber\r\n");
  TThreadStringList loaded;
  loaded.Add("stale");
  ASSERT_TRUE(loaded.LoadFromFile(path));
  EXPECT_EQ(entries(loaded), entries(list));

  // A byte order mark and bare line feeds, as another editor may write them.
  QBuffer foreign;
  foreign.setData("\xEF\xBB\xBFone\ntwo");
  ASSERT_TRUE(foreign.open(QIODevice::ReadOnly));
  ASSERT_TRUE(loaded.LoadFromStream(foreign));
  EXPECT_EQ(entries(loaded), QStringList({"one", "two"}));
  QBuffer written;
  ASSERT_TRUE(written.open(QIODevice::WriteOnly));
  EXPECT_TRUE(loaded.SaveToStream(written));
  EXPECT_EQ(written.data(), "one\r\ntwo\r\n");

  // What cannot be read or written leaves the entries as they were.
  QBuffer closed;
  EXPECT_FALSE(loaded.LoadFromStream(closed));
  EXPECT_FALSE(loaded.SaveToStream(closed));
  EXPECT_FALSE(loaded.LoadFromFile(dir.filePath("missing.txt")));
  EXPECT_FALSE(loaded.LoadFromFile(dir.path()));
  EXPECT_FALSE(loaded.SaveToFile(dir.filePath("no/such/folder/jobs.txt")));
  EXPECT_EQ(entries(loaded), QStringList({"one", "two"}));
  ASSERT_TRUE(loaded.SaveToFile(path));
  EXPECT_EQ(hosttest::read_file(path.toStdString()), "one\r\ntwo\r\n");
}

}  // namespace
