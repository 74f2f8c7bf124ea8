// Other programs' requests to the real host on its own X server with a
// window manager: a text to show waits on the operator in a message box,
// and the client that asked may be gone by the time the box is closed
// (it hung up, or gave up waiting). Its answer is dropped; the host lives
// and answers the next client.
#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QtEndian>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "host/app/mainform.h"
#include "host/app/request_server.h"
#include "loopback_block.h"
#include "sandbox.h"
#include "x11_input.h"
#include "x11_windows.h"
#include "x_session.h"

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::wait_exit;
using namespace std::chrono_literals;

// A message box has no title of its own: the application's name stands there.
constexpr char kMessageTitle[] = "Tavoly Nimbrel";

QByteArray text_payload(const std::u16string &text) {
  return QByteArray(reinterpret_cast<const char *>(text.data()), static_cast<qsizetype>(text.size() * 2));
}

// How a client leaves before its answer.
enum class leaving { hangs_up, times_out };

void PrintTo(leaving way, std::ostream *out) { *out << (way == leaving::hangs_up ? "hangs up" : "times out"); }

class RequestClients : public ::testing::TestWithParam<leaving> {
 protected:
  RequestClients() { hosttest::ensure_application(); }

  void SetUp() override {
    ASSERT_TRUE(session_.running()) << "Xvfb and openbox are needed for the window tests";
    // The test presses keys and looks at the session's windows.
    setenv("DISPLAY", session_.display().c_str(), 1);
    std::ofstream(box_.ini_dir() / "TavolyNb.ini") << hosttest::own_block_ini();
    // No engine: the requests alone are served.
    fs::create_directories(box_.root() / "no-engine");
    host_ = box_.start(hosttest::host_program(), {"-L=" + (box_.root() / "no-engine").string()},
                       {"QT_QPA_PLATFORM=xcb", "TAVOLY_WATCHDOG_TIMING=60000,60000,60000"});
    ASSERT_TRUE(eventually([] { return fs::exists(request_socket_path()); }, 30s)) << journal();
  }

  std::string journal() const { return box_.error_output(host_); }
  std::vector<hosttest::x_window> boxes() const {
    std::vector<hosttest::x_window> found;
    for (const hosttest::x_window &window : hosttest::managed_windows(host_)) {
      if (window.title.rfind(kMessageTitle, 0) == 0) found.push_back(window);
    }
    return found;
  }
  bool boxes_shown(std::size_t count) const {
    return eventually([&] { return boxes().size() == count; }, 30s);
  }
  // The operator closes the newest box with Return.
  bool close_newest_box() {
    const std::vector<hosttest::x_window> shown = boxes();
    if (shown.empty()) return false;
    hosttest::x_input keyboard;
    return keyboard.give_focus(shown.back().id) && keyboard.press_key("Return");
  }

  hosttest::sandbox box_;
  hosttest::x_session session_;
  pid_t host_ = -1;
};

TEST_P(RequestClients, AClientGoneWhileItsBoxIsOpenIsNotAnsweredAndTheHostAnswersTheNext) {
  constexpr std::size_t kClients = 3;
  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const QByteArray payload = text_payload(u"Text " + std::u16string(1, u'1' + static_cast<char16_t>(i)));
    if (GetParam() == leaving::times_out) {
      EXPECT_EQ(send_host_request(request_socket_path(), kShowText, payload, 300), std::nullopt);
      ASSERT_TRUE(boxes_shown(i + 1)) << journal();
    } else {
      QLocalSocket client;
      client.connectToServer(QString::fromStdString(request_socket_path()));
      ASSERT_TRUE(client.waitForConnected(5000));
      QByteArray length(4, '\0');
      qToLittleEndian(static_cast<quint32>(payload.size()), length.data());
      client.write(QByteArray(1, static_cast<char>(kShowText)) + length + payload);
      ASSERT_TRUE(client.waitForBytesWritten(5000));
      ASSERT_TRUE(boxes_shown(i + 1)) << journal();
      client.abort();
    }
  }
  // Each box waits for the operator; its client has gone meanwhile.
  for (std::size_t open = kClients; open > 0; --open) {
    SCOPED_TRACE(open);
    ASSERT_TRUE(close_newest_box());
    ASSERT_TRUE(boxes_shown(open - 1)) << journal();
  }
  EXPECT_FALSE(wait_exit(host_, 0ms).has_value()) << journal();

  // The next clients are answered: once the operator has closed the box,
  // and at once.
  auto answer = std::async(std::launch::async, [] {
    return send_host_request(request_socket_path(), kShowText, text_payload(u"Still here"), 60000);
  });
  ASSERT_TRUE(boxes_shown(1)) << journal();
  ASSERT_TRUE(close_newest_box());
  EXPECT_EQ(answer.get(), Tmain::kShowTextResult) << journal();
  EXPECT_EQ(send_host_request(request_socket_path(), kOpenWindow, {}), Tmain::kOpenWindowResult) << journal();
  EXPECT_FALSE(wait_exit(host_, 0ms).has_value()) << journal();
}

INSTANTIATE_TEST_SUITE_P(Clients, RequestClients, ::testing::Values(leaving::hangs_up, leaving::times_out),
                         [](const ::testing::TestParamInfo<leaving> &way) {
                           return way.param == leaving::hangs_up ? "HangUp" : "TimeOut";
                         });

}  // namespace
