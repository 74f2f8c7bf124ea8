// The host's access to the scripts' global tables through the loaded
// engine's exports, called as the host program calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "script_image.h"

namespace {

using enginehost::EngineHost;
using script_image::receipt;

const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }
std::string text(const uint8_t *s) { return s ? reinterpret_cast<const char *>(s) : "<null>"; }

// Tables of every shape, made by a script block the first receipt prints;
// a second block copies what the host put into `ext_in` over to `ext_out`,
// a third drops `ext_in`.
const char *const setup = R"(
  shop = {name = "Corner", open = true, till = 7, minus = -42, nested = {}, [5] = "five"}
  plain = 12
  hidden = setmetatable({}, {__index = function() error("index metamethod") end,
                             __newindex = function() error("newindex metamethod") end})
  setmetatable(_G, {__index = function(_, k) error("global " .. tostring(k)) end,
                    __newindex = function(_, k) error("new global " .. tostring(k)) end})
)";
const char *const echo = R"(
  rawset(_G, "ext_out", {})
  for k, v in pairs(ext_in) do ext_out[k] = v .. "!" end
)";

class ScriptletHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(host_.data_dir() + "data");
    ASSERT_TRUE(enginehost::write_file(
        host_.data_dir() + "data/config.img",
        imagebuild::stored_config(
            imagebuild::build_image(script_image::files({{"SETUP", setup, "GUID-SETUP"},
                                                         {"ECHO", echo, "GUID-ECHO"},
                                                         {"DROP", "rawset(_G, 'ext_in', nil)", "GUID-DROP"}})), 1)));
    host_.start();
    ASSERT_TRUE(host_.run_until_idle());
    print(receipt({"SETUP"}));
    ASSERT_TRUE(host_.debug_lines().end() ==
                std::find_if(host_.debug_lines().begin(), host_.debug_lines().end(),
                             [](const std::string &l) { return l.find("Error") != std::string::npos; }));
  }

  void print(const std::string &job) {
    host_.output(1).clear();
    host_.feed(0, job);
    ASSERT_TRUE(host_.run_until_idle());
    ASSERT_EQ(host_.output(1), job);
  }

  std::string by_name(const char *root, const char *name) {
    const uint8_t *value = u8("untouched");
    host_.slave().slave_get_lua_value_by_name(u8(root), u8(name), &value);
    return text(value);
  }

  std::pair<std::string, std::string> at(const char *root, uint16_t index) {
    const uint8_t *name = u8("untouched");
    const uint8_t *value = u8("untouched");
    host_.slave().slave_get_lua_value(u8(root), index, &name, &value);
    return {text(name), text(value)};
  }

  void put(const char *root, const char *name, const char *value) {
    host_.slave().slave_put_lua_value(u8(root), name ? u8(name) : nullptr, value ? u8(value) : nullptr);
  }

  EngineHost host_;
};

TEST_F(ScriptletHost, ReadsFieldsByNameAsText) {
  struct Case {
    const char *root, *name, *value;
  };
  const Case cases[] = {
      {"shop", "name", "Corner"}, {"shop", "till", "7"},       {"shop", "minus", "-42"},
      {"shop", "open", "<null>"}, {"shop", "nested", "<null>"}, {"shop", "absent", "<null>"},
      {"plain", "x", "<null>"},   {"missing", "x", "<null>"},   {"hidden", "x", "<null>"},
  };
  for (const Case &c : cases) EXPECT_EQ(by_name(c.root, c.name), c.value) << c.root << "." << c.name;
  EXPECT_EQ(by_name("shop", "till"), "7") << "reading a number leaves it a number in the table";
  EXPECT_TRUE(host_.has_debug_line("browser get value by name: shop.name"));
  EXPECT_TRUE(host_.has_debug_line("Found field : name = Corner"));
  EXPECT_TRUE(host_.has_debug_line("browser get lua value by name: shop.name = Corner"));
}

TEST_F(ScriptletHost, WalksATableByPosition) {
  const std::pair<std::string, std::string> none{"<null>", "<null>"};
  std::multiset<std::string> entries;
  for (uint16_t index = 0; index < 6; ++index) {
    auto [name, value] = at("shop", index);
    entries.insert(name + "=" + value);
  }
  // The entry [5] has no name: both outputs stay null.
  EXPECT_EQ(entries, (std::multiset<std::string>{"name=Corner", "open=<null>", "till=7", "minus=-42",
                                                 "nested=<null>", "<null>=<null>"}));
  EXPECT_EQ(at("shop", 6), none) << "past the end";
  EXPECT_EQ(at("shop", 65535), none);
  EXPECT_EQ(at("plain", 0), none);
  EXPECT_EQ(at("missing", 0), none);
  EXPECT_TRUE(host_.has_debug_line("browser get field: shop [0]"));
}

TEST_F(ScriptletHost, PutsValuesThatScriptsRead) {
  put("ext_in", "a", "1");  // absent: a new table
  EXPECT_TRUE(host_.has_debug_line("browser update field: ext_in a = 1"));
  put("ext_in", "b", "two");  // a table: one more field
  EXPECT_TRUE(host_.has_debug_line("browser put field: ext_in b = two"));
  EXPECT_TRUE(host_.has_debug_line("browser put done"));
  print(receipt({"ECHO"}));
  EXPECT_EQ(by_name("ext_out", "a"), "1!");
  EXPECT_EQ(by_name("ext_out", "b"), "two!");

  put("ext_in", "a", nullptr);  // no value: the field goes
  EXPECT_EQ(by_name("ext_in", "a"), "<null>");
  EXPECT_EQ(by_name("ext_in", "b"), "two");
  put("ext_in", nullptr, nullptr);  // no name: an empty table
  EXPECT_TRUE(host_.has_debug_line("browser delete all : ext_in"));
  EXPECT_EQ(by_name("ext_in", "b"), "<null>");
  print(receipt({"ECHO"}));
  EXPECT_EQ(at("ext_out", 0), std::make_pair(std::string("<null>"), std::string("<null>")));

  put("plain", "k", "v");  // a number: replaced by a table of one field
  EXPECT_EQ(by_name("plain", "k"), "v");
  put("hidden", "k", "v");  // no metamethod runs
  EXPECT_EQ(by_name("hidden", "k"), "v");
  put(nullptr, "k", "v");  // nothing to put into
  EXPECT_TRUE(host_.has_debug_line("browser put done"));
}

TEST_F(ScriptletHost, TextsHandedOutAreTheHostsUntilTheNextCall) {
  put("ext_in", "big", std::string(100000, 'q').c_str());
  const uint8_t *value = nullptr;
  host_.slave().slave_get_lua_value_by_name(u8("ext_in"), u8("big"), &value);
  ASSERT_NE(value, nullptr);
  // The script drops the text and the collector frees it: the copy stays.
  print(receipt({"DROP"}));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(value)), std::string(100000, 'q'));
}

}  // namespace
