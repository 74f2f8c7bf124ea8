// The site controller's local page over real HTTP on 127.0.0.1 with a clock
// the test sets, the menu item's choice, and random requests that leave the
// page answering.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <random>

#include "engine_fixture.h"
#include "host/engine/site_pages.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pumped_until;

const QDateTime kLastSent(QDate(2026, 5, 1), QTime(10, 0, 0));

class SitePage : public ::testing::Test {
 protected:
  SitePage() {
    hosttest::ensure_application();
    log_.set_sys_log(&sys_);
  }

  // The whole answer to one request; empty when none came within 3 s.
  QByteArray fetch(const QByteArray &request) {
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server_.port());
    if (!pumped_until([&] { return client.state() == QAbstractSocket::ConnectedState; }, 3s)) return {};
    client.write(request);
    QByteArray answer;
    pumped_until(
        [&] {
          answer += client.readAll();
          return client.state() == QAbstractSocket::UnconnectedState;
        },
        3s);
    return answer + client.readAll();
  }

  // A free port on 127.0.0.1 for this test.
  static quint16 free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }

  hosttest::sandbox box_;
  sys_log sys_{box_.data_dir().string() + '/'};
  host_log log_;
  site_contact contact_{"10.1.2.3", kLastSent};
  QDateTime now_ = kLastSent;
  site_page_server server_{log_, [this] { return contact_; }, [this] { return now_; }};
};

TEST_F(SitePage, RedirectsWithinTwoMinutesOfTheLastDatagramElseSaysOffline) {
  server_.start_web_server(free_port());
  ASSERT_TRUE(server_.listening());
  now_ = kLastSent.addSecs(119);
  const QByteArray redirect = fetch("GET /any/path?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(redirect.startsWith("HTTP/1.0 200 OK\r\n")) << redirect.toStdString();
  EXPECT_TRUE(redirect.contains("Content-Type: text/html\r\n"));
  EXPECT_TRUE(redirect.endsWith("<html><head><title>Redirecting...</title></head><body>"
                                "<meta http-equiv=\"REFRESH\" content=\"0;url=http://10.1.2.3\"></HEAD>"
                                "<h2>Redirecting to site controller...</h2></body></html>"))
      << redirect.toStdString();
  now_ = kLastSent.addSecs(121);
  const QByteArray offline = fetch("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(offline.endsWith("<html><head><title>The site controller is offline...</title></head><body>"
                               "<h2>This POS is currently unable to communicate with the Site Controller.</h2>"
                               "</body></html>"))
      << offline.toStdString();
  contact_ = {};  // never a datagram
  EXPECT_TRUE(fetch("GET / HTTP/1.0\r\n\r\n").contains("is offline"));
  EXPECT_TRUE(fetch("DELETE / HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 501"));
  const QByteArray head = fetch("HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(head.startsWith("HTTP/1.0 200 OK")) << head.toStdString();
  EXPECT_TRUE(head.endsWith("\r\n\r\n"));
}

TEST_F(SitePage, TheAddressIsEscapedInThePage) {
  contact_.address = "\"><script>x</script>";
  const QByteArray page = site_page(contact_, kLastSent.addSecs(1));
  EXPECT_FALSE(page.contains("<script>"));
  EXPECT_TRUE(page.contains("url=http://&quot;&gt;&lt;script&gt;"));
}

TEST_F(SitePage, WebPortZeroLeavesItOffAndAPortInUseIsLogged) {
  server_.start_web_server(0);
  EXPECT_FALSE(server_.listening());
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  server_.start_web_server(holder.serverPort());
  EXPECT_FALSE(server_.listening());
  ASSERT_FALSE(sys_.rows().empty());
  EXPECT_TRUE(sys_.rows().back().msg.startsWith("Failed to open web socket:"));
}

TEST_F(SitePage, TheMenuItemOpensTheControllerOnlyWhileItIsReachable) {
  const struct {
    site_contact contact;
    qint64 seconds_later;
    const char *url;
  } cases[] = {
      {{"10.1.2.3", kLastSent}, 119, "http://10.1.2.3"},
      {{"10.1.2.3", kLastSent}, 121, ""},
      {{}, 0, ""},
  };
  for (const auto &c : cases) {
    const site_controller_choice choice = choose_site_controller(c.contact, kLastSent.addSecs(c.seconds_later));
    EXPECT_EQ(choice.url.toString().toStdString(), c.url);
    EXPECT_EQ(choice.message.isEmpty(), choice.url.isValid());
    if (!choice.url.isValid()) {
      EXPECT_EQ(choice.message, "The site controller is not currently communicating with this POS");
    }
  }
}

// Requests of random bytes, cut short or overlong: each gets an answer or
// is let go, and the page still answers a plain GET.
TEST_F(SitePage, RandomRequestsLeaveThePageServing) {
  std::mt19937 random(5);
  for (int round = 0; round < 3000; ++round) {
    QByteArray bytes(static_cast<qsizetype>(random() % 200), '\0');
    for (char &c : bytes) c = static_cast<char>(random() % 4 == 0 ? "\r\n \0"[random() % 4] : random());
    const std::optional<QByteArray> method = request_method(bytes);
    // A method is one word of the request's first line, known only once its head has ended.
    if (method) {
      ASSERT_FALSE(method->contains(' '));
      ASSERT_TRUE(bytes.contains("\n\n") || bytes.contains("\r\n\r\n"));
    }
  }
  server_.start_web_server(free_port());
  ASSERT_TRUE(server_.listening());
  std::vector<std::unique_ptr<QTcpSocket>> clients;
  for (int i = 0; i < 40; ++i) {
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, server_.port());
    QByteArray bytes(static_cast<qsizetype>(random() % (i % 10 == 0 ? 20000 : 300)), '\0');
    for (char &c : bytes) c = static_cast<char>(random());
    if (i % 4 == 0) bytes += "\r\n\r\n";
    client->write(bytes);
    clients.push_back(std::move(client));
  }
  hosttest::pump_events(300);
  clients.clear();
  now_ = kLastSent.addSecs(5);
  EXPECT_TRUE(fetch("GET / HTTP/1.1\r\n\r\n").contains("Redirecting to site controller"));
}

}  // namespace
