// The browser window with the real engine, as a shop meets it: an event
// trigger's window command opens a page that is a data block of the
// configuration; the page reads what an engine script offered it, the
// operator types an answer with the keyboard, the answer lands in the
// engine's table and its answer line makes the engine print a block.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "common/config_files.h"
#include "common/trigger_file.h"
#include "host/core/global.h"
#include "terminal_test.h"
#include "web_engine.h"

namespace {

namespace tf = trigger_file;
using namespace std::chrono_literals;
using hosttest::pumped_until;

constexpr char kPage[] = R"(<html><head><title>Offer</title></head><body>
<p id="greeting"></p>
<form id="f"><input id="name" autofocus></form>
<script>
  document.getElementById("greeting").textContent = cef.z8.get_field("greeting");
  document.getElementById("f").onsubmit = function (e) {
    e.preventDefault();
    cef.z8.send_object({name: document.getElementById("name").value, seen: cef.z8.get_field("greeting")});
  };
</script></body></html>)";

class BrowserWithEngine : public hosttest::terminal_test {
 protected:
  void SetUp() override {
    global_init({});
    ASSERT_TRUE(hosttest::prepare_browser_application()) << "Xvfb, openbox and Qt WebEngine are needed";
    hosttest::write_engine_config(box_.data_dir(), {
        {"/trigger.rfs", tf::file({tf::with_kind(tkevent, 1, u"ASK", {tf::after_block(4), tf::after_block(1)}),
                                   tf::with_kind(tknimbrel, 2, u"tok=", {tf::after_block(3)})})},
        {"/data.rfs", config_files::data_file({{1, "??B|z8://guid/{OFFER-PAGE}|tok\r\n", "", boDataKindHostWindow},
                                               {2, kPage, "offer page"},
                                               {3, "[THANKS]"},
                                               {4, "ext_tok_in = {greeting = 'Hello'}", "", boDataKindScript}})},
        {"/guids.rfs", config_files::guids_file({"{ASK}", "{OFFER-PAGE}", "{THANKS}", "{OFFER-SCRIPT}"})},
    });
    ASSERT_NO_FATAL_FAILURE(start_terminal());
    ASSERT_NE(main_->browser(), nullptr);
  }
};

// The engine's service pass that sends the window command does not wait
// while the browser window is made and shown (the first show makes its
// native window and web view): the window comes after the pass, and no
// pass comes near the 488 ms that making the window took in one.
TEST_F(BrowserWithEngine, TheEnginesServiceNeverWaitsOnTheBrowserWindow) {
  Tbrowser &browser = *main_->browser();
  ASSERT_FALSE(browser.isVisible());
  slave_host &engine = *main_->engine();
  QElapsedTimer pass;
  qint64 longest_ms = 0;
  bool shown_in_pass = false;
  bool was_visible = false;
  // The watch ends with this test's body: the terminal's stop runs passes of its own.
  QObject watching;
  QObject::connect(&engine, &slave_host::service_starting, &watching, [&] {
    was_visible = browser.isVisible();
    pass.start();
  });
  QObject::connect(&engine, &slave_host::serviced, &watching, [&] {
    if (!pass.isValid()) return;
    longest_ms = std::max(longest_ms, pass.elapsed());
    shown_in_pass = shown_in_pass || (browser.isVisible() && !was_visible);
  });
  // Still inside the engine's call, once the host has taken the command.
  QObject::connect(&engine, &slave_host::engine_message, &watching,
                   [&] { shown_in_pass = shown_in_pass || browser.isVisible(); });
  send_event("EVENT:ASK");
  ASSERT_TRUE(pumped_until([&] { return browser.isVisible() && browser.windowTitle() == "Offer"; }));
  EXPECT_FALSE(shown_in_pass) << "the browser window was made inside the engine's service pass";
  EXPECT_LT(longest_ms, 250) << "the longest service pass took " << longest_ms << " ms";
  std::fprintf(stderr, "longest service pass around the browser window: %lld ms\n",
               static_cast<long long>(longest_ms));
  // The page still reads what the engine offered it.
  EXPECT_EQ(hosttest::run_script(browser.page(), "document.getElementById('greeting').textContent").toString(), "Hello");
}

TEST_F(BrowserWithEngine, APageFromTheEngineTakesTheOperatorsAnswerBackToIt) {
  send_event("EVENT:ASK");
  Tbrowser &browser = *main_->browser();
  hosttest::x_input keyboard;
  ASSERT_TRUE(pumped_until([&] { return browser.isVisible() && browser.windowTitle() == "Offer"; }));
  EXPECT_EQ(main_->active_window(), &browser);
  EXPECT_EQ(browser.fieldtoken(), "tok");
  EXPECT_EQ(hosttest::run_script(browser.page(), "document.getElementById('greeting').textContent").toString(), "Hello");
  ASSERT_TRUE(pumped_until([&] { return browser.isActiveWindow() && keyboard.focus() == browser.winId(); }));
  ASSERT_TRUE(pumped_until(
      [&] { return hosttest::run_script(browser.page(), "document.activeElement.id").toString() == "name"; }));
  ASSERT_TRUE(keyboard.type_text("Bob\n"));
  EXPECT_TRUE(printed("[THANKS]"));
  EXPECT_EQ(main_->engine()->get_lua_value("ext_tok_out", "name"), "Bob");
  EXPECT_EQ(main_->engine()->get_lua_value("ext_tok_out", "seen"), "Hello");
  EXPECT_FALSE(browser.isVisible());

  // Another window command hides the browser.
  send_event("EVENT:ASK");
  ASSERT_TRUE(pumped_until([&] { return browser.isVisible(); }));
  EXPECT_TRUE(main_->messages().handle_ui_command("??N|Note|n|Heads up|Read this"));
  EXPECT_TRUE(pumped_until([&] { return !browser.isVisible(); }));
}

}  // namespace
