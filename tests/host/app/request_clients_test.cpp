// Other programs' requests to the real host. On its own X server with a
// window manager: a text to show waits on the operator in a message box,
// texts take turns (one box at a time, however many come, those past the
// queue refused at once), and the client that asked may be gone by the
// time its box is closed (it hung up, or gave up waiting): its answer is
// dropped, the host lives and answers the next client. And clients that
// never send a whole request are let go, however many come, without taking
// the host's descriptors: the socket lives and /shutdown reaches the host.
#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QtEndian>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "host/app/mainform.h"
#include "host/app/request_server.h"
#include "host_program_test.h"
#include "local_client.h"
#include "loopback_block.h"
#include "sandbox.h"
#include "x11_input.h"
#include "x11_windows.h"
#include "x_session.h"

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::local_client;
using hosttest::request_bytes;
using hosttest::wait_exit;
using namespace std::chrono_literals;

// A message box has no title of its own: the application's name stands there.
constexpr char kMessageTitle[] = "Tavoly Nimbrel";

QByteArray text_payload(const std::u16string &text) {
  return QByteArray(reinterpret_cast<const char *>(text.data()), static_cast<qsizetype>(text.size() * 2));
}

class RequestClients : public ::testing::Test {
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
  // The one box shown, once it is another than "before".
  unsigned long next_box(unsigned long before) const {
    unsigned long shown = 0;
    eventually(
        [&] {
          const std::vector<hosttest::x_window> now = boxes();
          shown = now.size() == 1 && now[0].id != before ? now[0].id : 0;
          return shown != 0;
        },
        30s);
    return shown;
  }
  // The operator closes a box with Return.
  static bool close_box(unsigned long box) {
    hosttest::x_input keyboard;
    return keyboard.give_focus(box) && keyboard.press_key("Return");
  }

  hosttest::sandbox box_;
  hosttest::x_session session_;
  pid_t host_ = -1;
};

// How a client leaves before its answer.
enum class leaving { hangs_up, times_out };

void PrintTo(leaving way, std::ostream *out) { *out << (way == leaving::hangs_up ? "hangs up" : "times out"); }

class ClientsLeaving : public RequestClients, public ::testing::WithParamInterface<leaving> {};

TEST_P(ClientsLeaving, TextsTakeTurnsAndAClientGoneMeanwhileIsNotAnswered) {
  constexpr std::size_t kClients = 3;
  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const QByteArray payload = text_payload(u"Text " + std::u16string(1, u'1' + static_cast<char16_t>(i)));
    if (GetParam() == leaving::times_out) {
      EXPECT_EQ(send_host_request(request_socket_path(), kShowText, payload, 300), std::nullopt);
    } else {
      QLocalSocket client;
      client.connectToServer(QString::fromStdString(request_socket_path()));
      ASSERT_TRUE(client.waitForConnected(5000));
      QByteArray length(4, '\0');
      qToLittleEndian(static_cast<quint32>(payload.size()), length.data());
      client.write(QByteArray(1, static_cast<char>(kShowText)) + length + payload);
      ASSERT_TRUE(client.waitForBytesWritten(5000));
      client.abort();
    }
    ASSERT_TRUE(boxes_shown(1)) << journal();
  }
  // The others wait for the first box, not inside it.
  EXPECT_FALSE(eventually([&] { return boxes().size() > 1; }, 1s)) << journal();

  // Each closed box makes way for the next; their clients have gone meanwhile.
  unsigned long shown = boxes().front().id;
  for (std::size_t open = kClients; open > 0; --open) {
    SCOPED_TRACE(open);
    ASSERT_TRUE(close_box(shown));
    if (open > 1) {
      shown = next_box(shown);
      ASSERT_NE(shown, 0u) << journal();
    }
  }
  ASSERT_TRUE(boxes_shown(0)) << journal();
  EXPECT_FALSE(wait_exit(host_, 0ms).has_value()) << journal();

  // The next clients are answered: once the operator has closed the box,
  // and at once.
  auto answer = std::async(std::launch::async, [] {
    return send_host_request(request_socket_path(), kShowText, text_payload(u"Still here"), 60000);
  });
  ASSERT_TRUE(boxes_shown(1)) << journal();
  ASSERT_TRUE(close_box(boxes().front().id));
  EXPECT_EQ(answer.get(), Tmain::kShowTextResult) << journal();
  EXPECT_EQ(send_host_request(request_socket_path(), kOpenWindow, {}), Tmain::kOpenWindowResult) << journal();
  EXPECT_FALSE(wait_exit(host_, 0ms).has_value()) << journal();
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientsLeaving, ::testing::Values(leaving::hangs_up, leaving::times_out),
                         [](const ::testing::TestParamInfo<leaving> &way) {
                           return way.param == leaving::hangs_up ? "HangUp" : "TimeOut";
                         });

// Texts sent by the thousand without waiting for their answers (each of
// them once opened a box inside the one before, until the host's stack ran
// out): one box shows, the queue behind it fills, and a text past it is
// refused at once; other requests are answered meanwhile.
TEST_F(RequestClients, AFloodOfTextsShowsOneBoxAtATimeAndTheHostLives) {
  constexpr int kTexts = 3000;
  std::size_t most_boxes = 0;
  for (int i = 0; i < kTexts; ++i) {
    local_client client(request_socket_path());
    ASSERT_TRUE(client.connected()) << i << journal();
    client.send_bytes(request_bytes(kShowText, text_payload(u"Flood " + std::u16string(1, u'a' + i % 26))));
    if (i % 250 == 0) most_boxes = std::max(most_boxes, boxes().size());
  }
  ASSERT_TRUE(boxes_shown(1)) << journal();
  EXPECT_LE(most_boxes, 1u);

  const auto refused = [] {
    return send_host_request(request_socket_path(), kShowText, text_payload(u"One too many"), 30000);
  };
  EXPECT_TRUE(eventually([&] { return refused() == request_server::kBusy; })) << journal();
  EXPECT_EQ(send_host_request(request_socket_path(), kOpenWindow, {}), Tmain::kOpenWindowResult) << journal();
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_FALSE(wait_exit(host_, 0ms).has_value()) << journal();
}

// Clients that send three bytes of a request and wait, more of them than
// the host has descriptors: each is let go, the host holds few at once,
// and its socket takes the next clients; /shutdown reaches the host.
class HalfSentClients : public hosttest::host_program_test {
 protected:
  // The host's open descriptors now.
  static std::size_t descriptors_of(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entry != end;
         entry.increment(error)) {
      ++count;
    }
    return count;
  }
};

TEST_F(HalfSentClients, AreLetGoAndTheSocketLivesForTheNext) {
  constexpr int kDescriptors = 1024;  // a desktop session's usual limit
  const pid_t host = box_.start("/usr/bin/prlimit", {"--nofile=" + std::to_string(kDescriptors) + ":" +
                                                         std::to_string(kDescriptors),
                                                     "--", hosttest::host_program()});
  ASSERT_TRUE(eventually([] { return fs::exists(request_socket_path()); })) << box_.error_output(host);
  ASSERT_EQ(send_host_request(request_socket_path(), kOpenWindow, {}), Tmain::kOpenWindowResult)
      << box_.error_output(host);
  const std::size_t before = descriptors_of(host);

  std::vector<std::unique_ptr<local_client>> clients;
  std::size_t most_held = 0;
  for (int i = 0; i < kDescriptors + 100; ++i) {
    clients.push_back(std::make_unique<local_client>(request_socket_path()));
    ASSERT_TRUE(clients.back()->connected()) << i << box_.error_output(host);
    clients.back()->send_bytes(request_bytes(kShowText, text_payload(u"never whole")).substr(0, 3));
    if (i % 50 == 0) most_held = std::max(most_held, descriptors_of(host) - std::min(before, descriptors_of(host)));
  }
  EXPECT_LE(most_held, static_cast<std::size_t>(request_server::kMaxArriving + 8));
  ASSERT_TRUE(eventually([&] {
    bool all = true;
    for (auto &client : clients) all = client->let_go() && all;
    return all;
  })) << box_.error_output(host);
  for (const auto &client : clients) EXPECT_EQ(client->answer(), std::nullopt);

  EXPECT_TRUE(fs::exists(request_socket_path()));
  EXPECT_EQ(send_host_request(request_socket_path(), kOpenWindow, {}), Tmain::kOpenWindowResult)
      << box_.error_output(host);
  const pid_t shutdown = box_.start(hosttest::host_program(), {"/shutdown"});
  EXPECT_EQ(wait_exit(shutdown), 0) << box_.error_output(shutdown);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
}

}  // namespace
