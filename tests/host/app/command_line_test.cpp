// The host's command words and switches, and its version number.
#include <gtest/gtest.h>

#include "host/core/global.h"
#include "sandbox.h"

namespace {

struct switch_case {
  QStringList arguments;
  global_options expected;
};

global_options with(auto change) {
  global_options o;
  change(o);
  return o;
}

void expect_same(const global_options &got, const global_options &want) {
  EXPECT_EQ(got.form_color, want.form_color);
  EXPECT_EQ(got.keyboard_hook_enabled, want.keyboard_hook_enabled);
  EXPECT_EQ(got.form_x_percent, want.form_x_percent);
  EXPECT_EQ(got.form_y_percent, want.form_y_percent);
  EXPECT_EQ(got.ping_seconds, want.ping_seconds);
  EXPECT_EQ(got.show_border, want.show_border);
  EXPECT_EQ(got.quit_disabled, want.quit_disabled);
  EXPECT_EQ(got.slave_dir, want.slave_dir);
  EXPECT_EQ(got.no_reply, want.no_reply);
  EXPECT_EQ(got.debug_mode, want.debug_mode);
  EXPECT_EQ(got.debug_panels, want.debug_panels);
  EXPECT_EQ(got.log_printing, want.log_printing);
  EXPECT_EQ(got.no_minimise, want.no_minimise);
}

TEST(CommandLine, SwitchTable) {
  const global_options defaults;
  const std::vector<switch_case> cases{
      {{}, defaults},
      {{"-C=255"}, with([](auto &o) { o.form_color = 255; })},
      {{"-C=red"}, defaults},
      {{"-K"}, with([](auto &o) { o.keyboard_hook_enabled = false; })},
      {{"-k"}, defaults},
      {{"-X=100", "-Y=0"}, with([](auto &o) { o.form_x_percent = 100; o.form_y_percent = 0; })},
      {{"-X=101", "-Y=-1"}, defaults},
      {{"-X=50", "-X=abc"}, with([](auto &o) { o.form_x_percent = 50; })},
      {{"-x=50"}, defaults},
      {{"-P=30"}, with([](auto &o) { o.ping_seconds = 30; })},
      {{"-P=5", "-P=0"}, defaults},
      {{"-P=5", "-P=31"}, defaults},
      {{"-P=5", "-P=z"}, with([](auto &o) { o.ping_seconds = 5; })},
      {{"-B=N"}, with([](auto &o) { o.show_border = false; })},
      {{"-B=y"}, with([](auto &o) { o.show_border = false; })},
      {{"-B=Y"}, defaults},
      {{"-R=Y"}, with([](auto &o) { o.quit_disabled = true; })},
      {{"-R=yes"}, defaults},
      {{"-L=/opt/tavoly/engine/"}, with([](auto &o) { o.slave_dir = "/opt/tavoly/engine/"; })},
      {{"-L=" + QString(120, 'a')}, with([](auto &o) { o.slave_dir = QString(99, 'a'); })},
      {{"noreply", "Debug"},
       with([](auto &o) { o.no_reply = true; o.debug_mode = true; o.debug_panels = true; })},
      {{"LOGPRN", "nomin"}, with([](auto &o) { o.log_printing = true; o.no_minimise = true; })},
      {{"DEBUGX", "-force", "/shutdown"}, defaults},
  };
  for (const switch_case &c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    expect_same(parse_command_line(c.arguments), c.expected);
  }
}

TEST(CommandLine, CommandWordsInOrder) {
  struct word_case {
    QStringList arguments;
    start_action action;
    bool force;
    QString unknown_word;
  };
  const std::vector<word_case> cases{
      {{}, start_action::run, false, {}},
      {{"-L=../lib", "NOMIN", "-Force"}, start_action::run, true, {}},
      {{"NOMIN", "/SHUTDOWN", "bogus"}, start_action::shutdown, false, {}},  // words after it are not read
      {{"-shutdown"}, start_action::shutdown, false, {}},
      {{"-force", "--help"}, start_action::help, true, {}},
      {{"-h"}, start_action::help, false, {}},
      {{"--version", "/shutdown"}, start_action::version, false, {}},
      {{"DEBUG", "start", "/shutdown"}, start_action::unknown_word, false, "start"},
      {{"-k"}, start_action::unknown_word, false, "-k"},
      {{"--HELP"}, start_action::unknown_word, false, "--HELP"},
      {{"-L"}, start_action::unknown_word, false, "-L"},
  };
  for (const word_case &c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const start_request request = read_start_request(c.arguments);
    EXPECT_EQ(request.action, c.action);
    EXPECT_EQ(request.force, c.force);
    EXPECT_EQ(request.unknown_word, c.unknown_word);
  }
}

TEST(CommandLine, VersionNumberPacksTheLowByteOfEachPart) {
  EXPECT_EQ(version_number_of("1.0.0.1"), 0x01000001u);
  EXPECT_EQ(version_number_of("2.17.300.4"), 0x02112C04u);  // 300 keeps its low byte
  EXPECT_EQ(version_number_of("0.0.0.0"), 0u);
  EXPECT_EQ(version_number_of(""), std::nullopt);
  EXPECT_EQ(version_number_of("1.2.3"), std::nullopt);
  EXPECT_EQ(version_number_of("1.2.x.4"), std::nullopt);
}

TEST(CommandLine, NominBlocksOnlyTheSizingCommands) {
  hosttest::sandbox box;
  global_init({"NOMIN"});
  EXPECT_TRUE(is_blocked_syscommand(0xF000));
  EXPECT_TRUE(is_blocked_syscommand(0xF022));  // low four bits do not count
  EXPECT_TRUE(is_blocked_syscommand(0xF030));
  EXPECT_FALSE(is_blocked_syscommand(0xF060));
  global_init({});
  EXPECT_FALSE(is_blocked_syscommand(0xF020));
}

}  // namespace
