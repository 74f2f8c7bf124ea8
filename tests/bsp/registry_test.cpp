// Registry files and properties inside the engine linked into this test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bsp/registry.h"
#include "common/file_size_limit.h"
#include "common/in_process_engine.h"
#include "enginehost/files.h"
#include "support/properties.h"

namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(in_process_engine().data_dir()) / "registry";
    registry_delete();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    properties_cleanup();
    properties_init();
  }

  void write_raw(const std::string &name, const std::string &bytes) { enginehost::write_file(dir_ / name, bytes); }
  std::string read_raw(const std::string &name) { return enginehost::file_text(dir_ / name); }
  void reload() {
    registry_delete();
    registry_load();
  }

  fs::path dir_;
};

TEST_F(Registry, HandWrittenFilesFollowTheLoadRules) {
  write_raw("printer.copies", "P3\r\n");
  write_raw("tiny", "P");
  write_raw("no.nul", "Pabc");
  write_raw("nul.inside", std::string("Pab\0cd", 6));
  write_raw("two.lines", "Pfirst\nsecond\n");
  write_raw("other.type", "Xraw");
  reload();

  EXPECT_STREQ(properties_get("printer.copies"), "3\r");
  uint32_t copies = 0;
  EXPECT_EQ(properties_get_int("printer.copies", &copies), 0);
  EXPECT_EQ(copies, 3u);
  EXPECT_EQ(properties_get("tiny"), nullptr);
  EXPECT_STREQ(properties_get("no.nul"), "abc");
  EXPECT_STREQ(properties_get("nul.inside"), "ab");
  EXPECT_STREQ(properties_get("two.lines"), "first");
  EXPECT_EQ(properties_get("other.type"), nullptr);
  registry_entry_t raw;
  ASSERT_EQ(registry_get(&raw, "other.type"), 0);
  EXPECT_EQ(raw.type, 'X');
  EXPECT_EQ(std::string(static_cast<const char *>(raw.ptr), raw.len), "raw");
}

TEST_F(Registry, SetWritesTypeTextAndNulAndReplacesInPlace) {
  ASSERT_EQ(properties_set("printer.copies", "2"), 0);
  EXPECT_EQ(read_raw("printer.copies"), std::string("P2\0", 3));
  ASSERT_EQ(properties_set("device.role", "5"), 0);
  ASSERT_EQ(properties_set("printer.copies", "4"), 0);
  EXPECT_STREQ(properties_get("printer.copies"), "4");

  std::vector<std::string> order;
  property_t p;
  void *ctx = nullptr;
  while (properties_next(&p, &ctx) == 0) order.push_back(p.name);
  EXPECT_EQ(order, (std::vector<std::string>{"printer.copies", "device.role"}));
  for (const auto &f : fs::directory_iterator(dir_))
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left behind";
}

TEST_F(Registry, NamesThatAreNotPlainFileNamesAreRefused) {
  const std::string names[] = {"../escape", "a/b", ".hidden", "", "with space", "semi;colon",
                               std::string(REGISTRY_MAX_NAME + 1, 'n')};
  for (const std::string &name : names) {
    EXPECT_EQ(properties_set(name.c_str(), "v"), -1) << name;
    EXPECT_EQ(properties_get(name.c_str()), nullptr);
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
  EXPECT_EQ(properties_set(std::string(REGISTRY_MAX_NAME, 'n').c_str(), "v"), 0);
}

TEST_F(Registry, CacheHoldsTwoHundredKeysButEveryFileIsWritten) {
  for (int i = 0; i < REGISTRY_MAX_ENTRIES; ++i)
    ASSERT_EQ(properties_set(("key." + std::to_string(1000 + i)).c_str(), "v"), 0);
  EXPECT_EQ(properties_set("zzz.late", "stored"), 0);
  EXPECT_EQ(properties_get("zzz.late"), nullptr);
  EXPECT_TRUE(registry_stored("zzz.late"));
  EXPECT_EQ(read_raw("zzz.late"), std::string("Pstored\0", 8));
}

// A disk that takes no more (files may not grow): each property keeps its
// last whole value on disk and in the cache, the fault is told once for the
// run, however many writes fail, and so is the first write after it.
TEST_F(Registry, APropertyTheDiskRefusesKeepsItsOldValueAndIsToldOnce) {
  ASSERT_EQ(properties_set("printer.copies", "2"), 0);
  const auto count = [](const std::string &start) {
    std::size_t n = 0;
    for (const std::string &line : in_process_engine().debug_lines()) n += line.rfind(start, 0) == 0;
    return n;
  };
  const std::size_t failed_before = count("registry: cannot write");
  {
    const file_size_limit full(2);
    for (const char *copies : {"3", "4", "5"}) EXPECT_EQ(properties_set("printer.copies", copies), -1);
    EXPECT_EQ(properties_set("device.role", "7"), -1);
  }
  EXPECT_EQ(read_raw("printer.copies"), std::string("P2\0", 3));
  EXPECT_STREQ(properties_get("printer.copies"), "2");
  EXPECT_EQ(count("registry: cannot write") - failed_before, 1u);
  EXPECT_TRUE(in_process_engine().has_debug_line(
      "registry: cannot write printer.copies (File too large); its old value stays"));
  const std::size_t again_before = count("registry: writes again");
  ASSERT_EQ(properties_set("printer.copies", "6"), 0);
  ASSERT_EQ(properties_set("device.role", "8"), 0);
  EXPECT_EQ(read_raw("printer.copies"), std::string("P6\0", 3));
  EXPECT_EQ(count("registry: writes again") - again_before, 1u);
  for (const auto &f : fs::directory_iterator(dir_))
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left behind";
}

TEST_F(Registry, RemovedPropertyReadsAsAbsentAndIsGoneAfterReload) {
  properties_set("device.role", "3");
  ASSERT_EQ(properties_remove("device.role"), 0);
  EXPECT_EQ(properties_get("device.role"), nullptr);
  EXPECT_EQ(read_raw("device.role"), "P");
  EXPECT_FALSE(registry_stored("device.role"));
  reload();
  registry_entry_t e;
  EXPECT_EQ(registry_get(&e, "device.role"), -1);
}

TEST_F(Registry, TypedGetters) {
  const property_t values[] = {{"b.true", "true"}, {"b.upper", "TRUE"}, {"i.neg", "-1"},
                               {"i.text", "12abc"}, {"i.huge", "99999999999"}};
  ASSERT_EQ(properties_setn(values, 5), 0);
  uint8_t flag = 9;
  EXPECT_EQ(properties_get_bool("b.true", &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(properties_get_bool("b.upper", &flag), 0);
  EXPECT_EQ(flag, 0);
  flag = 9;
  EXPECT_EQ(properties_get_bool("absent", &flag), -1);
  EXPECT_EQ(flag, 9);

  uint32_t u = 0;
  int32_t l = 0;
  EXPECT_EQ(properties_get_int("i.neg", &u), 0);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(properties_get_long("i.text", &l), 0);
  EXPECT_EQ(l, 12);
  EXPECT_EQ(properties_get_long("i.huge", &l), 0);
  EXPECT_EQ(l, INT32_MAX);
  EXPECT_EQ(properties_get_int("absent", &u), -1);
  EXPECT_EQ(properties_get_int("i.neg", nullptr), -1);
}

TEST_F(Registry, Enumerations) {
  static const property_enum_t timeouts[] = {
      {"SHORT", 0, -1}, {"STANDARD", 1, 17}, {"LONG", 2, -1}, {nullptr, 0, 0}};
  properties_set("printer.timeouts", "STANDARD");
  properties_set("keyboard.default", "NET");
  EXPECT_EQ(properties_register_enum("printer.timeouts", timeouts), 0);
  EXPECT_EQ(properties_register_enum("printer.timeouts", timeouts), -1);
  EXPECT_EQ(properties_register_enum("", timeouts), -1);

  int tok = -5;
  EXPECT_EQ(properties_get_enum("printer.timeouts", &tok), 0);
  EXPECT_EQ(tok, 1);
  int i18n = 0;
  const char *text = nullptr;
  EXPECT_EQ(properties_get_enum_i18n("printer.timeouts", &i18n, &text), 0);
  EXPECT_EQ(i18n, 17);
  EXPECT_STREQ(text, "STANDARD");

  tok = -5;
  EXPECT_EQ(properties_get_enum("keyboard.default", &tok), -1);  // no table registered
  properties_set("printer.timeouts", "standard");
  EXPECT_EQ(properties_get_enum("printer.timeouts", &tok), -1);  // case matters
  EXPECT_EQ(tok, -5);
}

TEST_F(Registry, ChangeSetWritesRemovesAndRefusesUnsafeNames) {
  properties_set("device.role", "-1");
  properties_set("printer.region", "4");
  object_t *changes = object_new_map();
  object_map_add_string(changes, "printer.copies", "2");
  object_map_add(changes, "printer.region", object_new_integer(7));  // not a text: removed
  object_map_add_string(changes, "../escape", "x");
  object_t *deletes = object_new_array();
  object_array_add(deletes, object_new_string("device.role"));
  object_t *payload = object_new_map();
  object_map_add(payload, "changes", changes);
  object_map_add(payload, "deletes", deletes);

  service_response_t refused{0, 1, 0, nullptr, payload};
  EXPECT_EQ(properties_service_cb(nullptr, SERVICE_RESULT_RESPONSE, &refused), SERVICE_STATE_USED);
  EXPECT_EQ(properties_get("printer.copies"), nullptr);  // status 0: nothing applied

  service_response_t answer{0, 1, 1, nullptr, payload};
  EXPECT_EQ(properties_service_cb(nullptr, SERVICE_RESULT_RESPONSE, &answer), SERVICE_STATE_USED);
  EXPECT_STREQ(properties_get("printer.copies"), "2");
  EXPECT_EQ(properties_get("printer.region"), nullptr);
  EXPECT_EQ(properties_get("device.role"), nullptr);
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
  object_destroy(payload);
}

}  // namespace
