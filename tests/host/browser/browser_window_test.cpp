// The browser window on a private X server with a real browser: pages of
// z8:// from a stand-in engine talk back through cef.z8, a web page from a
// loopback server never reaches it, dcef:// listings show hostile names as
// text and refuse other origins, downloads, logins and the debug actions.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QHostAddress>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebEngineView>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <tuple>

#include "event_loop.h"
#include "host/browser/browserfrm.h"
#include "sandbox.h"
#include "web_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::pumped_until;
using hosttest::run_script;

using put_record = std::tuple<QByteArray, QByteArray, QByteArray>;

// The engine's blocks and tables as the browser asks for them.
struct stub_engine {
  std::map<QByteArray, engine_object> objects;
  std::map<QByteArray, QByteArray> ext_html;
  std::map<std::pair<QByteArray, QByteArray>, QByteArray> tables;
  std::vector<put_record> puts;

  z8_scheme::engine pages() {
    return {[this](const QByteArray &guid) -> std::optional<engine_object> {
              const auto found = objects.find(guid);
              if (found == objects.end()) return std::nullopt;
              return found->second;
            },
            [this](const QByteArray &table, const QByteArray &field) {
              return table == "ext_html" && ext_html.count(field) ? ext_html[field] : QByteArray();
            }};
  }
  z8_bridge::engine bridge() {
    return {[this](const QByteArray &table, const QByteArray &field, const QByteArray &value) {
              puts.emplace_back(table, field, value);
            },
            [this](const QByteArray &table, const QByteArray &field) {
              const auto found = tables.find({table, field});
              return found == tables.end() ? QByteArray() : found->second;
            }};
  }
};

// One page over HTTP on loopback. With a login, a request without its Basic
// credentials gets 401 and the "denied" page.
class web_server {
 public:
  explicit web_server(QByteArray page, QByteArray login = {}) : page_(std::move(page)), login_(std::move(login)) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket *socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString url(const QString &path = "/") const {
    return "http://127.0.0.1:" + QString::number(server_.serverPort()) + path;
  }
  std::vector<QByteArray> authorizations;

 private:
  void serve(QTcpSocket *socket) {
    QByteArray &request = pending_[socket];
    request += socket->readAll();
    if (!request.contains("\r\n\r\n")) return;
    QByteArray authorization;
    for (const QByteArray &line : request.split('\n')) {
      if (line.toLower().startsWith("authorization:")) authorization = line.mid(14).trimmed();
    }
    pending_.erase(socket);
    if (!authorization.isEmpty()) authorizations.push_back(authorization);
    const bool allowed = login_.isEmpty() || authorization == "Basic " + login_.toBase64();
    const QByteArray body = allowed ? page_ : QByteArray("<html><head><title>denied</title></head></html>");
    socket->write((allowed ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"shop\"\r\n") +
                  QByteArray("Content-Type: text/html\r\nConnection: close\r\nContent-Length: ") +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  QByteArray page_;
  QByteArray login_;
  std::map<QTcpSocket *, QByteArray> pending_;
};

// ---------------------------------------------------------------- the bridge alone

TEST(ScriptBridge, WorksOnlyForZ8PagesWhileATokenIsSet) {
  stub_engine engine;
  engine.tables[{"ext_tok_in", "greeting"}] = "Hello";
  QUrl page("z8://var/form");
  z8_bridge bridge(engine.bridge(), [&] { return page; });
  std::vector<char> answers;
  std::vector<std::pair<int, int>> sizes;
  QObject::connect(&bridge, &z8_bridge::answered, [&](char mark) { answers.push_back(mark); });
  QObject::connect(&bridge, &z8_bridge::resize_requested, [&](int w, int h) { sizes.emplace_back(w, h); });
  const QVariantList answer{QVariantList{"b", "2"}, QVariantList{"a", "1"}};

  // No token yet: nothing is done.
  EXPECT_FALSE(bridge.z8_send(answer));
  EXPECT_FALSE(bridge.prompt(page, z8_bridge::kGetFieldPrompt, "greeting"));
  bridge.set_token("tok");
  EXPECT_EQ(bridge.prompt(page, z8_bridge::kGetFieldPrompt, "greeting"), "Hello");
  EXPECT_EQ(bridge.prompt(page, z8_bridge::kGetFieldPrompt, "missing"), "");
  EXPECT_FALSE(bridge.prompt(page, "Your name?", "greeting"));  // a page's own prompt
  EXPECT_FALSE(bridge.prompt(QUrl("https://shop.example/"), z8_bridge::kGetFieldPrompt, "greeting"));

  EXPECT_TRUE(bridge.z8_send(answer));
  EXPECT_TRUE(bridge.z8_cancel({QVariantList{"why", "later"}, QVariantList{"", "x"}, QVariantList{"odd"}, 7}));
  EXPECT_EQ(engine.puts, (std::vector<put_record>{{"ext_tok_out", "b", "2"},
                                                  {"ext_tok_out", "a", "1"},
                                                  {"ext_tok_out", "why", "later"}}));
  EXPECT_EQ(answers, (std::vector<char>{'=', '~'}));

  const std::pair<QVariantList, std::pair<int, int>> size_rows[] = {
      {{4096, 300}, {-1, 300}}, {{11, 11}, {11, 11}}, {{10, 2048}, {-1, -1}},
      {{4095, 2047}, {4095, 2047}}, {{"x", QVariant()}, {-1, -1}}};
  for (const auto &[args, expected] : size_rows) {
    sizes.clear();
    EXPECT_TRUE(bridge.z8_set_window_size(args));
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{expected}));
  }
  EXPECT_FALSE(bridge.z8_set_window_size({300}));

  // A web page gets nothing, whatever it sends.
  page = QUrl("http://shop.example/");
  engine.puts.clear();
  EXPECT_FALSE(bridge.z8_send(answer));
  EXPECT_FALSE(bridge.z8_set_window_size({300, 300}));
  EXPECT_TRUE(engine.puts.empty());
  EXPECT_EQ(answers.size(), 2u);
}

// ---------------------------------------------------------------- the window

class BrowserWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hosttest::prepare_browser_application()) << "Xvfb, openbox and Qt WebEngine are needed";
    fs::create_directories(files_);
    browser_ = std::make_unique<Tbrowser>(Tbrowser::sources{engine_.pages(), engine_.bridge(),
                                                            QString::fromStdString((box_.data_dir() / "browser").string()),
                                                            QString::fromStdString(files_.string())});
    QObject::connect(browser_.get(), &Tbrowser::browserdata, [this](const QByteArray &text) { answers_.push_back(text); });
    QObject::connect(&browser_->page(), &QWebEnginePage::titleChanged,
                     [this](const QString &title) { titles_.push_back(title); });
    ASSERT_TRUE(shown(Tbrowser::kStartPage));
  }

  // The page at "address" has loaded.
  bool shown(const QString &address) {
    return pumped_until([&] { return browser_->page().url() == QUrl(address) && !browser_->loading(); });
  }
  bool titled(const QString &title) {
    return pumped_until([&] { return std::count(titles_.begin(), titles_.end(), title) > 0; });
  }
  QString script(const QString &code) { return run_script(browser_->page(), code).toString(); }

  hosttest::sandbox box_;
  fs::path files_ = box_.root() / "files";
  stub_engine engine_;
  std::unique_ptr<Tbrowser> browser_;
  std::vector<QByteArray> answers_;
  QStringList titles_;
};

TEST_F(BrowserWindow, AZ8PageReadsTheEngineAndAnswersThroughTheBridge) {
  engine_.tables[{"ext_tok_in", "greeting"}] = "Hello";
  engine_.ext_html["form"] = R"(<html><head><title>Offer</title></head><body><script>
    var z8 = cef.z8;
    document.title = [z8.get_field("greeting"), z8.get_field("missing"), String(z8.send_object()),
                      String(z8.cancel_object(0))].join("|");
    z8.set_window_size(4096, 300);
    window.addEventListener("load", function () {
      setTimeout(function () { z8.send_object({b: "2", a: 1, c: null}); }, 200);
    });
  </script></body></html>)";
  const int width = browser_->width();
  browser_->open_request("tok", "z8://var/form");
  ASSERT_TRUE(titled("Hello||undefined|undefined"));
  ASSERT_TRUE(pumped_until([&] { return answers_.size() == 2; }));
  // The empty text first, for the POS's focus; no line end.
  EXPECT_EQ(answers_, (std::vector<QByteArray>{"", "tok="}));
  EXPECT_EQ(engine_.puts, (std::vector<put_record>{{"ext_tok_out", "b", "2"},
                                                   {"ext_tok_out", "a", "1"},
                                                   {"ext_tok_out", "c", ""}}));
  EXPECT_FALSE(browser_->isVisible());
  EXPECT_TRUE(shown(Tbrowser::kStartPage));
  EXPECT_EQ(browser_->height(), 300);
  EXPECT_EQ(browser_->width(), width);

  // Only closing sets the window's answer as given: a close after the page
  // answered cancels once more, and a second close without a show does not.
  browser_->show();
  browser_->close();
  browser_->close();
  EXPECT_EQ(answers_, (std::vector<QByteArray>{"", "tok=", "", "tok~"}));
  browser_->show();
  browser_->close();
  EXPECT_EQ(answers_.size(), 6u);
  EXPECT_FALSE(browser_->isVisible());
}

TEST_F(BrowserWindow, AWebPageNeverReachesTheBridge) {
  const web_server server(R"(<html><head><title>web</title></head><body><script>
    var seen = typeof window.cef;
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var bridge = channel.objects.z8if;
      bridge.z8_send([["k", "v"]], function (sent) {
        bridge.z8_set_window_size([300, 300], function (sized) { document.title = [seen, sent, sized].join("|"); });
      });
    });
  </script></body></html>)");
  browser_->open_request("tok", server.url());
  ASSERT_TRUE(titled("undefined|false|false"));
  EXPECT_TRUE(engine_.puts.empty());
  EXPECT_TRUE(answers_.empty());
  EXPECT_TRUE(browser_->isVisible());
}

TEST_F(BrowserWindow, FileListingsShowNamesAsTextAndRefuseOtherOrigins) {
  const std::string hostile = "<img src=x onerror=\"document.title='pwned'\">.txt";
  std::ofstream(files_ / hostile) << "x";
  std::ofstream(files_ / "quote\"d.txt") << "x";
  QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString((files_ / "dot.png").string()));
  const char *picture = R"(<html><body><img src="dcef://c/dot.png" onload="document.title='loaded'"
                           onerror="document.title='refused'"></body></html>)";
  std::ofstream(files_ / "pic.html") << picture;
  engine_.ext_html["peek"] = picture;

  browser_->load(Tbrowser::kFileListing);
  ASSERT_TRUE(shown(Tbrowser::kFileListing));
  EXPECT_EQ(script("String(document.querySelectorAll('img').length)"), "0");
  EXPECT_EQ(script("String(document.body.innerText.indexOf(" + QString::fromStdString("\"" + std::string("<img src=x") + "\"") +
                   ") >= 0 && document.body.innerText.indexOf('quote\"d.txt') >= 0)"),
            "true");
  EXPECT_NE(browser_->windowTitle(), "pwned");

  browser_->load("dcef://c/pic.html");  // a file's page may show the files
  EXPECT_TRUE(titled("loaded"));
  browser_->load("z8://var/peek");  // an engine page may not
  EXPECT_TRUE(titled("refused"));
}

TEST_F(BrowserWindow, DownloadsGoWhereTheOperatorSaysAndLoginsAreAsked) {
  std::ofstream(files_ / "offer.bin") << "OFFER-BYTES";
  std::vector<QString> suggested;
  std::optional<QString> choice = QString::fromStdString((box_.root() / "saved.bin").string());
  browser_->set_save_dialog([&](const QString &name) {
    suggested.push_back(name);
    return choice;
  });
  browser_->load("dcef://c/offer.bin");  // not a page: downloaded
  ASSERT_TRUE(pumped_until([&] { return browser_->status_bar().currentMessage() == "Download complete"; }));
  ASSERT_EQ(suggested.size(), 1u);
  EXPECT_TRUE(suggested[0].endsWith("offer.bin")) << suggested[0].toStdString();
  std::ifstream saved(box_.root() / "saved.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "OFFER-BYTES");
  choice.reset();  // the operator cancels
  browser_->load("dcef://c/offer.bin?again");
  ASSERT_TRUE(pumped_until([&] { return suggested.size() == 2; }));

  web_server server("<html><head><title>inside</title></head></html>", "clerk:s3cret");
  std::optional<login> typed = login{"clerk", "s3cret"};
  std::vector<QString> asked;
  browser_->set_login_dialog([&](const QString &where) {
    asked.push_back(where);
    return typed;
  });
  browser_->load(server.url());
  EXPECT_TRUE(titled("inside"));
  EXPECT_EQ(asked, std::vector<QString>{"127.0.0.1"});
  EXPECT_EQ(server.authorizations.back(), "Basic " + QByteArray("clerk:s3cret").toBase64());
  // Another server (the browser keeps a login for its server while it runs): cancelled.
  web_server other("<html><head><title>inside</title></head></html>", "clerk:s3cret");
  typed.reset();
  browser_->load(other.url());
  EXPECT_TRUE(titled("denied"));
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(BrowserWindow, ZoomAndTheSourceViewOfTheDebugPanel) {
  browser_->actZoomIn.trigger();
  EXPECT_NEAR(browser_->view().zoomFactor(), 1.0954, 0.001);
  browser_->actZoomOut.trigger();
  browser_->actZoomOut.trigger();
  EXPECT_NEAR(browser_->view().zoomFactor(), 1 / 1.0954, 0.001);
  browser_->actZoomReset.trigger();
  EXPECT_DOUBLE_EQ(browser_->view().zoomFactor(), 1.0);

  engine_.ext_html["bold"] = "<html><body><b id=\"x\">bold</b><script>document.title='ran'</script></body></html>";
  browser_->load("z8://var/bold");
  ASSERT_TRUE(titled("ran"));
  // The script sets the title while the page still loads: asked for its
  // source then, the page's own end would take the place of the source.
  ASSERT_TRUE(shown("z8://var/bold"));
  titles_.clear();
  browser_->actGetSource.trigger();
  // The source arrives as a page of its own once the old page has given it:
  // the address changes before that page has loaded.
  EXPECT_TRUE(pumped_until([&] {
    return browser_->page().url() == QUrl("about:blank") && !browser_->loading() &&
           script("String(document.getElementById('x') === null && document.querySelectorAll('script').length === 0 && "
                  "document.body.innerText.indexOf('<b id=\"x\">bold</b>') >= 0)") == "true";
  }));
  EXPECT_FALSE(titles_.contains("ran"));
}

TEST_F(BrowserWindow, TheLoginDialogGivesWhatWasTypedAndKeepsNoPassword) {
  TPasswordDlg dialog;
  const auto answer_with = [&](QPushButton *button) {
    QTimer::singleShot(0, &dialog, [&, button] {
      dialog.edtusername->setText("clerk");
      dialog.edtPassword->setText("s3cret");
      button->click();
    });
  };
  answer_with(dialog.OKBtn);
  const std::optional<login> given = dialog.ask("shop.example");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->user, "clerk");
  EXPECT_EQ(given->password, "s3cret");
  EXPECT_TRUE(dialog.edtPassword->text().isEmpty());
  EXPECT_EQ(dialog.edtPassword->echoMode(), QLineEdit::Password);
  answer_with(dialog.CancelBtn);
  EXPECT_FALSE(dialog.ask("shop.example"));
  EXPECT_TRUE(dialog.edtPassword->text().isEmpty());
}

// Random objects (nested, numbers, long and odd texts, odd keys) sent from a
// z8 page: each gives one answer and writes only texts; then a plain
// answer is written exactly.
TEST_F(BrowserWindow, RandomAnswersFromAPageLeaveTheBridgeWorking) {
  engine_.ext_html["blank"] = "<html><body></body></html>";
  const QStringList values = {"1", "-2.5", "null", "undefined", "true", "'x'", "''", "'\\u00e9\\u20ac'",
                              "'a'.repeat(70000)", "[1,[2]]", "{k: {n: 1}}", "'\\u0000z'", "NaN", "1e308",
                              "function () {}", "Symbol ? 'sym' : 0"};
  const QStringList keys = {"'a'", "'b c'", "'\\u00e9'", "'__proto__'", "'constructor'", "''", "'\\u0000'", "1", "'x'.repeat(300)"};
  std::mt19937 random(1215);
  const auto pick = [&](const QStringList &from) { return from[static_cast<qsizetype>(random() % from.size())]; };
  for (int round = 0; round < 40; ++round) {
    QString object = "{";
    for (int n = static_cast<int>(random() % 5); n > 0; --n) object += "[" + pick(keys) + "]: " + pick(values) + ",";
    object += "}";
    const QString argument = random() % 8 == 0 ? pick(values) : object;
    const size_t before = answers_.size();
    browser_->open_request("tok", "z8://var/blank");
    ASSERT_TRUE(shown("z8://var/blank"));
    // A falsy argument is never sent; anything else gives one answer (after
    // the empty text).
    const bool sent = script("var b = (" + argument + "); cef.z8.send_object(b); String(!!b)") == "true";
    if (sent) {
      ASSERT_TRUE(pumped_until([&] { return answers_.size() > before; })) << argument.toStdString();
    }
    hosttest::pump_events(50);
    ASSERT_EQ(answers_.size(), before + (sent ? 2 : 0)) << argument.toStdString();
    for (const auto &[table, key, value] : engine_.puts) ASSERT_EQ(table, "ext_tok_out");
  }
  engine_.puts.clear();
  answers_.clear();
  browser_->open_request("end", "z8://var/blank");
  ASSERT_TRUE(shown("z8://var/blank"));
  script("cef.z8.send_object({name: 'Bob'}); ''");
  ASSERT_TRUE(pumped_until([&] { return answers_.size() == 2; }));
  EXPECT_EQ(answers_, (std::vector<QByteArray>{"", "end="}));
  EXPECT_EQ(engine_.puts, (std::vector<put_record>{{"ext_end_out", "name", "Bob"}}));
}

}  // namespace
