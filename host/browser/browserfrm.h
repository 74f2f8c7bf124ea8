// The browser window: the engine's web pages in front of the operator. The
// window command B gives it a token and an address and shows it; the page
// answers through its script object cef.z8 (browser_bridge), closing the
// window cancels. Pages come from z8:// (what the engine holds), the web,
// and in DEBUG mode dcef:// (local files below one folder). The address
// bar, the status bar and their actions show only with the DEBUG switch.
// The browser's profile and cache live in the data directory.
#pragma once

#include <QAction>
#include <QByteArray>
#include <QLineEdit>
#include <QStatusBar>
#include <QString>
#include <QWebChannel>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "host/browser/authentication.h"
#include "host/browser/browser_bridge.h"
#include "host/browser/z8_scheme.h"

class QAuthenticator;
class QPrinter;
class QWebEngineDownloadRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class scheme_handler;

class Tbrowser : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kStartPage[] = "z8://default/";
  static constexpr char kFileListing[] = "dcef://c/";

  // Where the window gets what it shows.
  struct sources {
    z8_scheme::engine pages;
    z8_bridge::engine tables;
    QString profile_dir;  // the browser's storage and cache
    QString file_root;    // dcef:// answers below it; empty: no dcef://
  };

  explicit Tbrowser(sources from, QWidget *parent = nullptr);
  ~Tbrowser() override;

  // The window command B: the request's token, the address loaded, the
  // window shown in front.
  void open_request(const QByteArray &token, const QString &address);
  void load(const QString &address);
  const QByteArray &fieldtoken() const { return bridge_.token(); }

  // The save dialog of a download: the chosen file, or nothing to drop it.
  // A file dialog unless a test sets another.
  void set_save_dialog(std::function<std::optional<QString>(const QString &suggested)> dialog) {
    save_dialog_ = std::move(dialog);
  }
  // The login of an authentication request; TPasswordDlg unless a test sets another.
  void set_login_dialog(std::function<std::optional<login>(const QString &where)> dialog) {
    login_dialog_ = std::move(dialog);
  }

  QWebEngineView &view() { return *crm; }
  QWebEnginePage &page() { return *page_; }
  z8_bridge &bridge() { return bridge_; }
  QLineEdit &address_bar() { return *edAddress; }
  QStatusBar &status_bar() { return *StatusBar; }
  QWidget &top_panel() { return *toppanel; }
  bool loading() const { return FLoading; }
  double zoom_level() const { return zoom_level_; }

  QAction actPrev{"<-"}, actNext{"->"}, actReload{"R"}, actGoTo{">"};
  QAction actPrint{"Print"}, actGetSource{"Get source"}, actGetText{"Get text"};
  QAction actZoomIn{"Zoom in"}, actZoomOut{"Zoom out"}, actZoomReset{"Zoom reset"};
  QAction actShowDevTools{"Show developer tools"}, actFileScheme{"File scheme"};

 signals:
  // For the main window's HandleBrowserData: an empty text (the POS window
  // comes back to the front), then the answer line (token "=" or "~", no
  // line end).
  void browserdata(const QByteArray &text);

 protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

 private:
  void build_window();
  void connect_page();
  void connect_actions();
  // The page's answer or a close: the empty text, the start page, the
  // window hidden, the answer line.
  void answered(char mark);
  void resize_to(int width, int height);
  void update_navigation();
  void set_zoom_level(double level);
  void show_as_text(bool source);
  void print_page();
  void show_dev_tools();
  void download(QWebEngineDownloadRequest *request);
  void authenticate(const QUrl &url, QAuthenticator *authenticator);

  sources from_;
  QWebEngineProfile *profile_ = nullptr;
  QWebEnginePage *page_ = nullptr;
  QWebEngineView *crm = nullptr;
  QWidget *toppanel = nullptr;
  QLineEdit *edAddress = nullptr;
  QStatusBar *StatusBar = nullptr;
  std::unique_ptr<QWebEngineView> dev_tools_;
  std::unique_ptr<QPrinter> printer_;
  z8_bridge bridge_;
  QWebChannel channel_;
  bool FLoading = false;
  bool done = false;
  double zoom_level_ = 0;
  std::function<std::optional<QString>(const QString &)> save_dialog_;
  std::function<std::optional<login>(const QString &)> login_dialog_;
};
