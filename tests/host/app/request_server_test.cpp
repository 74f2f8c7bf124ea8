// The socket of other programs' requests as any program of the account can
// use it: clients sending random bytes, half requests, lengths past the cap,
// hanging up, among well-formed requests, and texts that wait on the
// operator in an event loop of their own. Each well-formed request gets its
// answer, texts never wait inside one another, the clients the server holds
// stay few, every client that never sends a whole request is let go, and
// the socket takes clients again after a time none could be taken.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "engine_fixture.h"
#include "event_loop.h"
#include "host/app/request_server.h"
#include "local_client.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::local_client;
using hosttest::pumped_until;
using hosttest::request_bytes;
using namespace std::chrono_literals;

constexpr quint32 kTextShown = 2006;

// What the handler answers a request other than a text: its code and payload read back.
quint32 echo(quint8 code, const QByteArray &payload) {
  quint32 sum = code;
  for (char c : payload) sum = sum * 31 + static_cast<quint8>(c);
  return sum;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class RequestServer : public ::testing::Test {
 protected:
  RequestServer() { hosttest::ensure_application(); }

  void SetUp() override {
    QObject::connect(&server_, &request_server::log, [this](const QString &text, event_kind) { log_ << text; });
    ASSERT_TRUE(server_.listen(path_, [this](quint8 code, const QByteArray &payload) {
      if (code != kShowText) return echo(code, payload);
      // The operator reads the text for a while, in the box's own event loop.
      ++texts_open_;
      most_texts_open_ = std::max(most_texts_open_, texts_open_);
      QEventLoop box;
      QTimer::singleShot(static_cast<int>(reading_ms_(random_)), &box, &QEventLoop::quit);
      box.exec();
      --texts_open_;
      return kTextShown;
    }));
  }

  hosttest::sandbox box_;
  const std::string path_ = request_socket_path();
  request_server server_;
  QStringList log_;
  std::mt19937 random_{20240611};
  std::uniform_int_distribution<int> reading_ms_{0, 30};
  int texts_open_ = 0;
  int most_texts_open_ = 0;
};

TEST_F(RequestServer, WellFormedRequestsAreAnsweredWhateverOtherClientsSend) {
  enum class kind { request, text, random_bytes, half_request, too_long, hang_up_early };
  struct client {
    std::unique_ptr<local_client> socket;
    kind what;
    quint32 expected = 0;
  };
  const auto kinds = {kind::request,      kind::text,     kind::random_bytes,
                      kind::half_request, kind::too_long, kind::hang_up_early};
  std::uniform_int_distribution<std::size_t> pick(0, kinds.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> size(0, 600);
  const auto random_payload = [&] {
    QByteArray payload(size(random_), '\0');
    for (char &c : payload) c = static_cast<char>(byte(random_));
    return payload;
  };

  constexpr int kClients = 600;
  const std::size_t descriptors_before = open_descriptors();
  std::vector<client> clients;
  std::size_t most_held = 0;
  // Halfway, a burst of texts that fills their queue.
  constexpr int kBurstAt = kClients / 2;
  constexpr int kBurst = request_server::kMaxWaiting + 8;
  for (int i = 0; i < kClients; ++i) {
    const bool in_burst = i >= kBurstAt && i < kBurstAt + kBurst;
    client c{std::make_unique<local_client>(path_), in_burst ? kind::text : *(kinds.begin() + pick(random_))};
    ASSERT_TRUE(c.socket->connected()) << i;
    const QByteArray payload = random_payload();
    switch (c.what) {
      case kind::request: {
        const quint8 code = static_cast<quint8>(kOpenWindow + byte(random_) % 200);
        c.expected = echo(code, payload);
        c.socket->send_bytes(request_bytes(code, payload));
        break;
      }
      case kind::text:
        c.socket->send_bytes(request_bytes(kShowText, payload));
        break;
      case kind::random_bytes:
        c.socket->send_bytes(payload.left(payload.size() % 64).toStdString());
        break;
      case kind::half_request: {
        const std::string whole = request_bytes(kOpenWindow, payload + "x");
        c.socket->send_bytes(whole.substr(0, whole.size() * static_cast<std::size_t>(byte(random_)) / 256));
        break;
      }
      case kind::too_long: {
        std::string header = request_bytes(kShowText, {});
        qToLittleEndian(request_server::kMaxPayload + 1 + static_cast<quint32>(byte(random_)), header.data() + 1);
        c.socket->send_bytes(header + payload.toStdString());
        break;
      }
      case kind::hang_up_early:
        c.socket->send_bytes(request_bytes(kShowText, payload).substr(0, 3));
        c.socket->hang_up();
        break;
    }
    clients.push_back(std::move(c));
    if (i % 8 == 0 && !in_burst) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The server's side of every connection the test still holds open.
    std::size_t test_side = 0;
    for (const client &held : clients) test_side += held.socket->holds_descriptor() ? 1 : 0;
    const std::size_t open = open_descriptors();
    most_held = std::max(most_held, open > descriptors_before + test_side ? open - descriptors_before - test_side : 0);
  }

  // Every client is answered or let go: the well-formed at once, the texts
  // in turn or refused, the rest within the time a request has to arrive.
  ASSERT_TRUE(pumped_until([&] {
    bool all = true;
    for (client &c : clients) all = c.socket->let_go() && all;
    return all;
  })) << "clients still held after " << hosttest::kEventTimeout.count() << " ms";
  int refused = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    const client &c = clients[i];
    switch (c.what) {
      case kind::request:
        EXPECT_EQ(c.socket->answer(), c.expected);
        break;
      case kind::text:
        ASSERT_TRUE(c.socket->answer().has_value());
        EXPECT_TRUE(*c.socket->answer() == kTextShown || *c.socket->answer() == request_server::kBusy);
        refused += *c.socket->answer() == request_server::kBusy ? 1 : 0;
        break;
      default:
        EXPECT_EQ(c.socket->answer(), std::nullopt);
        break;
    }
  }
  EXPECT_EQ(most_texts_open_, 1);
  EXPECT_GT(refused, 0) << "the texts never filled their queue: the test sends too few";
  // Those arriving, those waiting for their turn, and one in its turn, with
  // room for the connections taken and not yet read.
  EXPECT_LE(most_held, static_cast<std::size_t>(request_server::kMaxArriving + request_server::kMaxWaiting + 8));

  EXPECT_TRUE(fs::exists(path_));
  local_client last(path_);
  last.send_bytes(request_bytes(kOpenWindow, "still here"));
  ASSERT_TRUE(pumped_until([&] { return last.let_go(); }));
  EXPECT_EQ(last.answer(), echo(kOpenWindow, "still here"));
  EXPECT_TRUE(log_.isEmpty()) << log_.join('\n').toStdString();
}

// Out of descriptors: clients wait in the socket's queue, the socket and
// its file stay, the failure is told once, and the clients are taken once
// descriptors are free again.
TEST_F(RequestServer, ClientsThatCannotBeTakenWaitAndAreTakenLater) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks open descriptors, and none are left while clients cannot be taken";
#endif
  std::vector<std::unique_ptr<local_client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<local_client>(path_));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send_bytes(request_bytes(kOpenWindow, QByteArray::number(i)));
  }
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none_left = limit;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
  const bool told = pumped_until([&] { return !log_.isEmpty(); }, 10s);
  hosttest::pump_events(2 * request_server::kTakeAgainMs);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(told);
  EXPECT_EQ(log_.size(), 1) << log_.join('\n').toStdString();
  EXPECT_TRUE(log_.front().startsWith("Requests of other programs: no client can be taken now (Too many open files)"))
      << log_.front().toStdString();
  EXPECT_TRUE(fs::exists(path_));

  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pumped_until([&] { return clients[i]->let_go(); }));
    EXPECT_EQ(clients[i]->answer(), echo(kOpenWindow, QByteArray::number(static_cast<int>(i))));
  }
  EXPECT_EQ(log_.back(), "Requests of other programs are taken again");
}

}  // namespace
