// The configuration image: checked, mounted and read in place. Images come
// from the same builder that mkimage uses; faults are made by hand or at random.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bsp/byteorder.h"
#include "bsp/romfs.h"
#include "imagebuild/imagebuild.h"

namespace {

using imagebuild::build_image;
using imagebuild::ImageFile;

// An exact-size heap copy, so the sanitizer build sees any read past its end.
using Buffer = std::vector<uint8_t>;
Buffer buffer_of(const std::string &s, size_t n = std::string::npos) {
  n = std::min(n, s.size());
  return Buffer(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

uint8_t is_valid(const Buffer &b) { return romfs_is_valid(b.data(), static_cast<uint32_t>(b.size())); }
int mount(const Buffer &b) { return romfs_mount(b.data(), static_cast<uint32_t>(b.size())); }

struct Entry {
  std::string name;
  std::string data;
  bool operator==(const Entry &) const = default;
};
std::vector<Entry> traversed;
int collect(const char *name, const romfs_data_t *data) {
  traversed.push_back({name, std::string(static_cast<const char *>(data->ptr), data->len)});
  return 0;
}
std::vector<Entry> traverse_all() {
  traversed.clear();
  romfs_traverse(collect);
  return traversed;
}

std::string found(const char *path) {
  romfs_data_t d{};
  if (romfs_mmap(path, &d) != 0) return "<none>";
  return std::string(static_cast<const char *>(d.ptr), d.len);
}

const std::vector<ImageFile> sample_files = {
    {"/system.rfs", std::string("\x01\x02\0\x03 system record", 19)},
    {"/empty", ""},
    {"/codepage/cp437.bin", std::string(256, '\xA5')},
    {"/odd", "x"},  // leaves the next node at an odd address
    {"/triggers.rfs", "TRIGGERS"},
};

class Romfs : public ::testing::Test {
 protected:
  void TearDown() override { romfs_unmount(); }
};

TEST_F(Romfs, BuiltImageMountsAndEveryFileIsFoundInPlaceByteIdentical) {
  std::string image = build_image(sample_files);
  // One byte in, so that no field is aligned: readers must not cast.
  Buffer shifted(image.size() + 1);
  std::memcpy(shifted.data() + 1, image.data(), image.size());
  const uint8_t *p = shifted.data() + 1;
  auto n = static_cast<uint32_t>(image.size());
  ASSERT_EQ(romfs_is_valid(p, n), 1);
  ASSERT_EQ(romfs_mount(p, n), 0);
  std::vector<Entry> expected;
  for (const auto &[name, contents] : sample_files) {
    romfs_data_t d{};
    ASSERT_EQ(romfs_mmap(name.c_str(), &d), 0) << name;
    EXPECT_EQ(std::string(static_cast<const char *>(d.ptr), d.len), contents) << name;
    EXPECT_GE(static_cast<const uint8_t *>(d.ptr), p);  // handed out in place, not copied
    EXPECT_LE(static_cast<const uint8_t *>(d.ptr) + d.len, p + n - 2);
    expected.push_back({name, contents});
  }
  EXPECT_EQ(traverse_all(), expected);  // image order
}

TEST_F(Romfs, LookUpMatchesTheWholeNameExactlyAndTheFirstOfTwoWins) {
  Buffer b = buffer_of(build_image({{"/system.rfs", "first"}, {"/zero", ""}, {"/system.rfs", "second"}}));
  ASSERT_EQ(mount(b), 0);
  struct Case {
    const char *path;
    const char *expected;
  };
  const Case cases[] = {
      {"/system.rfs", "first"}, {"/zero", ""},           {"system.rfs", "<none>"}, {"/System.rfs", "<none>"},
      {"/SYSTEM.RFS", "<none>"}, {"/system.rf", "<none>"}, {"/system.rfs/", "<none>"}, {"", "<none>"},
      {"/", "<none>"},
  };
  for (const Case &c : cases) EXPECT_EQ(found(c.path), c.expected) << c.path;
  romfs_data_t d{99, &d};
  ASSERT_EQ(romfs_mmap("/zero", &d), 0);
  EXPECT_EQ(d.len, 0u);
  EXPECT_EQ(traverse_all().size(), 3u);  // traversal shows duplicates too
}

TEST_F(Romfs, ImageWithoutFilesMountsAndHoldsNothing) {
  Buffer b = buffer_of(build_image({}));
  ASSERT_EQ(is_valid(b), 1);
  ASSERT_EQ(mount(b), 0);
  EXPECT_EQ(found("/system.rfs"), "<none>");
  EXPECT_EQ(found(""), "<none>");
  EXPECT_TRUE(traverse_all().empty());
}

TEST_F(Romfs, NothingIsFoundWithoutAMountOrWithoutArguments) {
  romfs_data_t d{};
  EXPECT_EQ(romfs_mmap("/odd", &d), -1);
  EXPECT_TRUE(traverse_all().empty());
  Buffer b = buffer_of(build_image(sample_files));
  ASSERT_EQ(mount(b), 0);
  EXPECT_EQ(romfs_mmap(nullptr, &d), -1);
  EXPECT_EQ(romfs_mmap("/odd", nullptr), -1);
  romfs_traverse(nullptr);
  romfs_unmount();
  EXPECT_EQ(romfs_mmap("/odd", &d), -1);
  EXPECT_TRUE(traverse_all().empty());
  // A refused mount keeps the image mounted before: its owner frees that
  // one only once the new one is in.
  ASSERT_EQ(mount(b), 0);
  Buffer bad = b;
  bad[0] ^= 1;
  EXPECT_EQ(mount(bad), -1);
  EXPECT_EQ(found("/odd"), "x");
}

// One file that fills the image to `length` bytes exactly.
std::string image_of_length(uint32_t length) {
  const uint32_t overhead = static_cast<uint32_t>(build_image({{"/big", ""}}).size());
  return build_image({{"/big", std::string(length - overhead, 'b')}});
}

TEST_F(Romfs, LengthLimits) {
  Buffer largest = buffer_of(image_of_length(ROMFS_MAX_LENGTH));
  ASSERT_EQ(largest.size(), ROMFS_MAX_LENGTH);
  EXPECT_EQ(is_valid(largest), 1);
  EXPECT_EQ(mount(largest), 0);
  romfs_unmount();

  // One byte over, with a check that is good for all its bytes.
  std::string over = image_of_length(ROMFS_MAX_LENGTH);
  over.push_back('\0');
  put_le32(reinterpret_cast<uint8_t *>(over.data()) + 4, ROMFS_MAX_LENGTH + 1);
  imagebuild::seal_image(over);
  Buffer b = buffer_of(over);
  EXPECT_EQ(is_valid(b), 0);
  EXPECT_EQ(mount(b), -1);

  // The smallest image: header, an end node's offset, the check bytes.
  // Below it nothing holds even an end node, whatever the check says.
  for (uint32_t length : {14u, 13u}) {
    std::string tiny(length, '\0');
    put_le32(reinterpret_cast<uint8_t *>(tiny.data()), ROMFS_MAGIC);
    put_le32(reinterpret_cast<uint8_t *>(tiny.data()) + 4, length);
    imagebuild::seal_image(tiny);
    Buffer t = buffer_of(tiny);
    EXPECT_EQ(is_valid(t), length == 14) << length;
    EXPECT_EQ(mount(t), length == 14 ? 0 : -1) << length;
    EXPECT_TRUE(traverse_all().empty());
    romfs_unmount();
  }
}

TEST_F(Romfs, EverySingleByteChangeAndEveryTruncationIsRefused) {
  const std::string image = build_image({{"/a", "alpha"}, {"/b", ""}});
  for (size_t i = 0; i < image.size(); ++i) {
    for (int x = 1; x < 256; ++x) {
      Buffer b = buffer_of(image);
      b[i] ^= static_cast<uint8_t>(x);
      ASSERT_EQ(is_valid(b), 0) << "byte " << i << " xor " << x;
      if (mount(b) == 0) traverse_all();  // the chain may hold; walking it must stay inside
    }
  }
  for (size_t n = 0; n < image.size(); ++n) {
    Buffer b = buffer_of(image, n);
    ASSERT_EQ(is_valid(b), 0) << n;
    ASSERT_EQ(mount(b), -1) << n;
  }
}

// Node fields of the first node, which starts at offset 8.
constexpr size_t FIRST_OFFSET = 8, FIRST_NAME_SIZE = 16, FIRST_FILE_SIZE = 18;

// The check finds what mounting refuses, and says which file breaks the
// chain, where its node starts and how.
TEST_F(Romfs, MountRefusesAChainThatDoesNotHoldTogetherAndTheCheckSaysWhere) {
  const std::string good = build_image({{"/a", "alpha"}, {"/b", "beta"}});
  const uint32_t first_node_size = 14 + 3 + 5;
  const size_t end_node = good.size() - 2 - 14;
  struct Fault {
    const char *what;
    size_t at;
    uint32_t value;
    int width;
    romfs_break_t found;
    uint32_t file;  // the file that breaks the chain, from 1, and its node
    size_t node;
    const char *name;
  };
  const Fault faults[] = {
      {"offset overlaps the node's own data", FIRST_OFFSET, first_node_size - 1, 4, ROMFS_NEXT_INSIDE, 1, 8, "/a"},
      {"offset runs past the image", FIRST_OFFSET, 0x7FFFFFFF, 4, ROMFS_NEXT_PAST_END, 1, 8, "/a"},
      {"offset lands in the check bytes", FIRST_OFFSET, static_cast<uint32_t>(good.size() - 2 - 8), 4,
       ROMFS_NEXT_PAST_END, 1, 8, "/a"},
      {"offset lands on the last byte before the check", FIRST_OFFSET, static_cast<uint32_t>(good.size() - 3 - 8), 4,
       ROMFS_NEXT_PAST_END, 1, 8, "/a"},
      {"empty name field", FIRST_NAME_SIZE, 0, 2, ROMFS_NAME_UNENDED, 1, 8, nullptr},
      {"name without its NUL", FIRST_NAME_SIZE, 2, 2, ROMFS_NAME_UNENDED, 1, 8, nullptr},
      {"name field beyond the node", FIRST_NAME_SIZE, 0xFFFF, 2, ROMFS_NODE_CUT, 1, 8, nullptr},
      {"file data beyond the image", FIRST_FILE_SIZE, 0xFFFFFFF0, 4, ROMFS_DATA_PAST_END, 1, 8, "/a"},
      {"file data into the next node", FIRST_FILE_SIZE, 6, 4, ROMFS_NEXT_INSIDE, 1, 8, "/a"},
      {"no end node before the check bytes", end_node, 4, 4, ROMFS_NAME_UNENDED, 3, end_node, nullptr},
  };
  for (const Fault &f : faults) {
    std::string image = good;
    auto *p = reinterpret_cast<uint8_t *>(image.data()) + f.at;
    if (f.width == 2)
      put_le16(p, static_cast<uint16_t>(f.value));
    else
      put_le32(p, f.value);
    imagebuild::seal_image(image);
    Buffer b = buffer_of(image);
    romfs_fault_t where{};
    EXPECT_EQ(romfs_check(b.data(), static_cast<uint32_t>(b.size()), &where), ROMFS_BROKEN_CHAIN) << f.what;
    EXPECT_EQ(where.what, f.found) << f.what;
    EXPECT_EQ(where.file, f.file) << f.what;
    EXPECT_EQ(where.node, f.node) << f.what;
    EXPECT_EQ(where.name ? std::string(where.name) : "<none>", f.name ? f.name : "<none>") << f.what;
    EXPECT_EQ(where.files_end, good.size() - 2) << f.what;
    EXPECT_EQ(is_valid(b), 0) << f.what;
    EXPECT_EQ(mount(b), -1) << f.what;
    EXPECT_EQ(found("/a"), "<none>") << f.what;
    romfs_data_t d{};
    EXPECT_EQ(romfs_find(b.data(), static_cast<uint32_t>(b.size()), "/a", &d), -1) << f.what;
  }
}

// An image being checked is searched where it lies; the mounted one stays.
TEST_F(Romfs, AnImageThatIsNotMountedIsSearchedInPlace) {
  Buffer mounted = buffer_of(build_image({{"/a", "mounted"}}));
  ASSERT_EQ(mount(mounted), 0);
  Buffer other = buffer_of(build_image(sample_files));
  const auto n = static_cast<uint32_t>(other.size());
  for (const auto &[name, contents] : sample_files) {
    romfs_data_t d{};
    ASSERT_EQ(romfs_find(other.data(), n, name.c_str(), &d), 0) << name;
    EXPECT_EQ(std::string(static_cast<const char *>(d.ptr), d.len), contents) << name;
  }
  romfs_data_t d{};
  EXPECT_EQ(romfs_find(other.data(), n, "/a", &d), -1);
  EXPECT_EQ(romfs_find(other.data(), n - 1, "/odd", &d), -1) << "shorter than its header says";
  EXPECT_EQ(romfs_find(other.data(), n, nullptr, &d), -1);
  EXPECT_EQ(found("/a"), "mounted");
}

// Random damage with the check bytes made good again, so every image reaches
// the chain check; whatever mounts must be walkable inside its buffer.
TEST_F(Romfs, SeededMutationsWithAGoodCheckNeverReadOutsideTheImage) {
  const std::string image = build_image(sample_files);
  std::mt19937 rng(20240611);
  int mounted = 0, refused = 0, broken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string m = image;
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = static_cast<char>(rng()); break;
        case 1: m[at] = static_cast<char>(m[at] + 1 - static_cast<int>(rng() % 3)); break;
        default: m.erase(at, 1 + rng() % 8); break;
      }
      if (m.size() < 8) m.resize(8);
    }
    if (rng() % 4 == 0) put_le32(reinterpret_cast<uint8_t *>(m.data()) + 4, static_cast<uint32_t>(m.size()));
    imagebuild::seal_image(m);
    Buffer b = buffer_of(m);
    // The check and the mount walk the chain alike; a mount leaves the
    // check value to its caller.
    romfs_fault_t where{};
    const romfs_check_t check = romfs_check(b.data(), static_cast<uint32_t>(b.size()), &where);
    const bool taken = mount(b) == 0;
    if (check == ROMFS_GOOD) {
      ASSERT_TRUE(taken) << "round " << round;
    }
    if (check == ROMFS_BROKEN_CHAIN) {
      ++broken;
      ASSERT_FALSE(taken) << "round " << round;
      ASSERT_LT(where.node, where.files_end) << "round " << round;
    }
    if (!taken) {
      ++refused;
      continue;
    }
    ASSERT_TRUE(check == ROMFS_GOOD || check == ROMFS_BAD_CHECK) << "round " << round;
    ++mounted;
    for (const Entry &e : traverse_all()) {
      romfs_data_t d{};
      ASSERT_EQ(romfs_mmap(e.name.c_str(), &d), 0);
      const auto *data = static_cast<const uint8_t *>(d.ptr);
      ASSERT_TRUE(data >= b.data() && data + d.len <= b.data() + b.size() - 2) << "round " << round;
    }
  }
  EXPECT_GT(mounted, 100);  // the loop reached the walk, not only the refusals
  EXPECT_GT(refused, 100);
  EXPECT_GT(broken, 100) << "images with a good check reached the chain check";
}

}  // namespace
