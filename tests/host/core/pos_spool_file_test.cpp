// The POS spool's file: what is asked is on disk after a flush, whole and in
// order; a file cut short or damaged anywhere (a crash, a power cut, a bad
// disk) is read up to the damage and never more; a folder that cannot be
// written is told once and written once it can.
#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "host/core/kept_file_reader.h"
#include "host/core/pos_spool.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QByteArray file_of(const fs::path &path) { return QByteArray::fromStdString(hosttest::read_file(path)); }

class PosSpoolFile : public ::testing::Test {
 protected:
  hosttest::sandbox box_;
  const fs::path path_ = box_.root() / "spool" / pos_spool::kFileName;
};

TEST_F(PosSpoolFile, WhatIsAskedIsOnDiskInOrderAfterAFlushAndEmptiedWhole) {
  fs::create_directories(path_.parent_path());
  pos_spool spool(path_.string(), {});
  pos_spool::contents first;
  first.bytes = "left by the last run|";
  first.taken = 5;
  first.absorbed = {"pos-unread.prn:1:2:3"};
  spool.begin(first);
  QByteArray expected = first.bytes;
  for (int i = 0; i < 2000; ++i) {
    const QByteArray line = "line " + QByteArray::number(i) + "\r\n";
    ASSERT_TRUE(spool.append(line.constData(), line.size()));
    expected += line;
  }
  spool.set_taken(expected.size() - 7);
  ASSERT_TRUE(spool.flush(10s));
  pos_spool::contents read = pos_spool::parse(file_of(path_));
  EXPECT_EQ(read.bytes, expected);
  EXPECT_EQ(read.taken, expected.size() - 7);
  EXPECT_EQ(read.absorbed, first.absorbed);
  EXPECT_FALSE(read.torn);
  EXPECT_FALSE(read.kept_at_stop);

  spool.mark_kept("kept");
  ASSERT_TRUE(spool.flush(10s));
  read = pos_spool::parse(file_of(path_));
  ASSERT_TRUE(read.kept_at_stop);
  EXPECT_EQ(read.kept_at_stop->first, 4);
  EXPECT_EQ(read.kept_at_stop->second, pos_spool::check_of("kept"));

  spool.empty();
  ASSERT_TRUE(spool.flush(10s));
  read = pos_spool::parse(file_of(path_));
  EXPECT_TRUE(read.bytes.isEmpty());
  EXPECT_EQ(spool.size(), 0);
}

// Cut at every length and damaged at random places, the file gives a
// beginning of what was written, never a byte that was not; a torn end is
// said.
TEST_F(PosSpoolFile, AFileCutShortOrDamagedIsReadUpToTheDamage) {
  fs::create_directories(path_.parent_path());
  QByteArray written;
  {
    pos_spool spool(path_.string(), {});
    spool.begin({});
    std::mt19937 random(7);
    for (int i = 0; i < 60; ++i) {
      QByteArray piece(static_cast<qsizetype>(random() % 300), Qt::Uninitialized);
      for (char &c : piece) c = static_cast<char>(random());
      ASSERT_TRUE(spool.append(piece.constData(), piece.size()));
      written += piece;
      spool.set_taken(written.size() / 2);
      if (i % 10 == 0) {
        ASSERT_TRUE(spool.flush(10s));
      }
    }
    ASSERT_TRUE(spool.flush(10s));
  }
  const QByteArray file = file_of(path_);
  ASSERT_EQ(pos_spool::parse(file).bytes, written);
  for (qsizetype length = 0; length < file.size(); ++length) {
    const pos_spool::contents c = pos_spool::parse(file.left(length));
    ASSERT_TRUE(written.startsWith(c.bytes)) << "cut at " << length;
    ASSERT_LE(c.taken, c.bytes.size());
  }
  std::mt19937 random(20261218);
  for (int trial = 0; trial < 3000; ++trial) {
    QByteArray damaged = file;
    for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
      damaged[static_cast<qsizetype>(random() % static_cast<unsigned>(damaged.size()))] = static_cast<char>(random());
    }
    const pos_spool::contents c = pos_spool::parse(damaged);
    ASSERT_TRUE(written.startsWith(c.bytes)) << "trial " << trial;
    ASSERT_LE(c.taken, c.bytes.size());
  }
}

TEST_F(PosSpoolFile, AFolderThatCannotBeWrittenIsToldOnceAndWrittenOnceItCan) {
  std::atomic<int> failures{0}, recoveries{0};
  pos_spool spool(path_.string(), {[&](const std::string &) { ++failures; }, [&] { ++recoveries; }});
  spool.begin({});  // its folder is missing
  ASSERT_TRUE(spool.append("receipt", 7));
  EXPECT_FALSE(spool.flush(2s));
  EXPECT_FALSE(spool.flush(2s));
  EXPECT_EQ(failures, 1);
  fs::create_directories(path_.parent_path());
  EXPECT_TRUE(hosttest::eventually([&] { return recoveries == 1; }));
  ASSERT_TRUE(spool.flush(10s));
  EXPECT_EQ(pos_spool::parse(file_of(path_)).bytes, "receipt");
  EXPECT_EQ(failures, 1);
}

// A kept file is read only when it is a regular file within its bound;
// another is set aside whole, unread.
TEST_F(PosSpoolFile, AKeptFileThatIsNoFileOrTooLargeIsSetAsideUnread) {
  const fs::path folder = path_.parent_path();
  fs::create_directories(folder);
  std::ofstream(folder / "small") << "bytes";
  std::ofstream(folder / "large") << std::string(2048, 'x');
  fs::create_symlink("/dev/zero", folder / "link");
  fs::create_directory(folder / "folder");
  const kept_file_read small = read_kept_file((folder / "small").string(), 1024);
  ASSERT_TRUE(small.bytes);
  EXPECT_EQ(*small.bytes, "bytes");
  EXPECT_FALSE(read_kept_file((folder / "missing").string()).bytes);
  EXPECT_TRUE(read_kept_file((folder / "missing").string()).refused.isEmpty());
  for (const char *name : {"large", "link", "folder"}) {
    SCOPED_TRACE(name);
    const kept_file_read read = read_kept_file((folder / name).string(), 1024);
    EXPECT_FALSE(read.bytes);
    EXPECT_TRUE(read.refused.contains("set aside unread")) << read.refused.toStdString();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / (std::string(name) + ".refused"))));
  }
  EXPECT_EQ(fs::file_size(folder / "large.refused"), 2048u);
}

}  // namespace
