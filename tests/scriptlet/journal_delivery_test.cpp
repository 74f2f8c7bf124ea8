// Journal records that a script sends on every receipt line, through the
// loaded engine to a site controller on real loopback UDP: every record
// arrives once and in the order it was made, whether the receipt comes at
// once, the controller stops answering for a while, the link is down, or
// the engine is killed with records under way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "enginehost/files.h"
#include "journal_site.h"
#include "net/service_wire.h"

namespace {

namespace fs = std::filesystem;
using journal_site::receipt;
using journal_site::Site;

std::vector<int> one_to(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 1);
  return v;
}

// A data directory that outlives the engines started on it, removed at the end.
class Folder {
 public:
  Folder() : path_((fs::temp_directory_path() / ("journal-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(++made_))).string() + "/") {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;

  const std::string &path() const { return path_; }
  enginehost::Options options() const {
    enginehost::Options o;
    o.data_dir = path_;
    o.record_track = false;
    o.record_memtrack = false;
    return o;
  }

 private:
  static inline int made_ = 0;
  std::string path_;
};

// The records that the stored requests in persist/ hold, in the order of
// the files' names.
std::vector<int> stored_in_name_order(const std::string &data_dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(data_dir + "persist"))
    if (entry.is_regular_file() && entry.path().filename().string().rfind("MESG", 0) == 0)
      names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  std::vector<int> records;
  for (const std::string &name : names) {
    std::string bytes = enginehost::file_text(name);
    bytes.resize(bytes.size() >= 2 ? bytes.size() - 2 : 0);  // the check
    records.push_back(journal_site::record_of(sitepeer::parse_send(bytes).payload));
  }
  return records;
}

enum class Controller { answering, silent, unreachable };

TEST(JournalDelivery, EveryRecordReachesTheControllerOnceInTheOrderItWasMade) {
  struct Case {
    const char *name;
    int first_lines;  // a receipt at once while the controller is as below,
    Controller during_first;
    uint32_t then_ms;  // and stays so this long after it printed;
    int second_lines;  // then, with it answering, a receipt at once
  };
  const Case cases[] = {
      {"answering: 200 lines at once", 200, Controller::answering, 0, 0},
      {"silent for a minute, then answering", 60, Controller::silent, 60000, 0},
      {"unreachable, then a receipt as the link comes back", 100, Controller::unreachable, 60000, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    Site site(folder.options());
    if (c.during_first != Controller::unreachable) site.e.bring_up();
    site.answering = c.during_first == Controller::answering;
    const std::string first = receipt(c.first_lines);
    site.feed(first);
    ASSERT_TRUE(site.serve_until([&] { return site.printed(first); }, 60000));
    site.serve(c.then_ms);
    const std::vector<int> stored = stored_in_name_order(folder.path());
    EXPECT_TRUE(std::adjacent_find(stored.begin(), stored.end(), std::greater_equal<int>()) == stored.end())
        << "stored files named in the order their records were made";

    site.answering = true;
    if (c.during_first == Controller::unreachable) site.e.bring_up();
    site.e.host().output(1).clear();
    const std::string second = c.second_lines ? receipt(c.second_lines) : "";
    site.feed(second);
    const size_t total = static_cast<size_t>(c.first_lines + c.second_lines);
    EXPECT_TRUE(site.serve_until([&] { return site.taken.size() >= total && site.printed(second); }, 600000))
        << site.taken.size() << " of " << total << " records taken";
    site.serve(1000);
    EXPECT_EQ(site.taken, one_to(static_cast<int>(total)));
  }
}

// An engine killed with its records under way to a controller that has not
// answered them; the next engine on the same data directory delivers them.
TEST(JournalDelivery, RecordsUnderWayOutliveTheEngineBeingKilled) {
  constexpr int RECORDS = 10;
  Folder folder;
  int under_way[2];
  ASSERT_EQ(::pipe(under_way), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(under_way[0]);
    Site site(folder.options());
    site.e.bring_up();
    site.answering = false;
    const std::string job = receipt(RECORDS);
    site.feed(job);
    const bool sent = site.serve_until(
        [&] { return site.printed(job) && !sitepeer::sends_named(site.e.service_messages, "JOURNAL").empty(); },
        60000);
    if (sent && ::write(under_way[1], "x", 1) == 1)
      for (;;) site.serve(1000);  // until it is killed
    ::_exit(1);
  }
  ::close(under_way[1]);
  char told = 0;
  const bool reached = ::read(under_way[0], &told, 1) == 1;
  ::close(under_way[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(reached) << "the first engine never sent a record";

  Site next(folder.options());
  next.e.bring_up();
  EXPECT_TRUE(next.serve_until([&] { return next.taken.size() >= RECORDS; }, 60000))
      << next.taken.size() << " of " << RECORDS << " records taken";
  next.serve(1000);
  EXPECT_EQ(next.taken, one_to(RECORDS));
}

}  // namespace
