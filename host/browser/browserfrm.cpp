#include "host/browser/browserfrm.h"

#include <QAuthenticator>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPrintDialog>
#include <QPrinter>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <algorithm>
#include <cmath>
#include <utility>

#include "host/browser/browser_schemes.h"
#include "host/browser/browser_setup.h"
#include "host/browser/file_scheme.h"
#include "host/core/global.h"

namespace {

constexpr char kCaption[] = "Tavoly";
constexpr char kProfileName[] = "Tavoly";
// The source and text views are string pages of no origin: they never
// reach the bridge.
constexpr char kTextPageAddress[] = "about:blank";
constexpr int kPercent = 100;
constexpr QSize kDefaultSize{800, 600};
// The browser's zoom levels: each step is a factor of 1.2.
constexpr double kZoomStep = 0.5;
constexpr double kZoomBase = 1.2;
constexpr double kMinZoomFactor = 0.25;
constexpr double kMaxZoomFactor = 5.0;
constexpr qint64 kBytesPerKb = 1000;

// A page whose prompt can carry the bridge's get_field.
class bridge_page : public QWebEnginePage {
 public:
  bridge_page(QWebEngineProfile *profile, const z8_bridge &bridge, QObject *parent)
      : QWebEnginePage(profile, parent), bridge_(bridge) {}

 protected:
  bool javaScriptPrompt(const QUrl &origin, const QString &message, const QString &value, QString *result) override {
    if (const std::optional<QString> field = bridge_.prompt(origin, message, value)) {
      *result = *field;
      return true;
    }
    return QWebEnginePage::javaScriptPrompt(origin, message, value, result);
  }

 private:
  const z8_bridge &bridge_;
};

QToolButton *action_button(QAction &action, QWidget *parent) {
  auto *button = new QToolButton(parent);
  button->setDefaultAction(&action);
  return button;
}

}  // namespace

Tbrowser::Tbrowser(sources from, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint),
      from_(std::move(from)),
      bridge_(from_.tables, [this] { return page_ != nullptr ? page_->url() : QUrl(); }) {
  setWindowTitle(kCaption);
  profile_ = new QWebEngineProfile(kProfileName, this);
  profile_->setPersistentStoragePath(from_.profile_dir);
  profile_->setCachePath(from_.profile_dir + "/cache");
  const z8_scheme pages(from_.pages);
  profile_->installUrlSchemeHandler(
      kZ8SchemeName, new scheme_handler([pages](const QString &address) { return pages.answer(address); }, false, this));
  if (file_scheme_registered() && !from_.file_root.isEmpty()) {
    const file_scheme files(from_.file_root);
    profile_->installUrlSchemeHandler(
        kFileSchemeName,
        new scheme_handler([files](const QString &address) { return files.answer(address); }, true, this));
  }
  page_ = new bridge_page(profile_, bridge_, this);
  QWebEngineScript script;
  script.setName("z8if/v8");
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(z8_bridge::page_script());
  page_->scripts().insert(script);
  channel_.registerObject(z8_bridge::kChannelName, &bridge_);
  page_->setWebChannel(&channel_);
  build_window();
  connect_page();
  connect_actions();
  save_dialog_ = [this](const QString &suggested) -> std::optional<QString> {
    const QString chosen = QFileDialog::getSaveFileName(this, QString(), suggested);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
  };
  login_dialog_ = [this](const QString &where) { return TPasswordDlg(this).ask(where); };
  connect(&bridge_, &z8_bridge::answered, this, &Tbrowser::answered);
  connect(&bridge_, &z8_bridge::resize_requested, this, &Tbrowser::resize_to);
  page_->load(QUrl(kStartPage));
}

Tbrowser::~Tbrowser() {
  // The views go before their pages, the pages before their profile.
  dev_tools_.reset();
  delete crm;
  delete page_;
}

void Tbrowser::build_window() {
  crm = new QWebEngineView(this);
  crm->setPage(page_);
  toppanel = new QWidget(this);
  edAddress = new QLineEdit(kStartPage, toppanel);
  auto *bar = new QHBoxLayout(toppanel);
  bar->setContentsMargins(2, 2, 2, 2);
  bar->addWidget(action_button(actPrev, toppanel));
  bar->addWidget(action_button(actNext, toppanel));
  bar->addWidget(action_button(actReload, toppanel));
  bar->addWidget(edAddress, 1);
  bar->addWidget(action_button(actGoTo, toppanel));
  StatusBar = new QStatusBar(this);
  StatusBar->setContextMenuPolicy(Qt::ActionsContextMenu);
  StatusBar->addActions({&actPrint, &actGetSource, &actGetText, &actZoomIn, &actZoomOut, &actZoomReset,
                         &actShowDevTools, &actFileScheme});
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(toppanel);
  layout->addWidget(crm, 1);
  layout->addWidget(StatusBar);
  toppanel->setVisible(debug_panels());
  StatusBar->setVisible(debug_panels());
  resize(kDefaultSize);
  QRect frame = frameGeometry();
  if (const QScreen *screen = QGuiApplication::primaryScreen()) frame.moveCenter(screen->geometry().center());
  move(frame.topLeft());
}

void Tbrowser::connect_page() {
  connect(page_, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) {
    edAddress->setText(url.toString());
    update_navigation();
  });
  connect(page_, &QWebEnginePage::titleChanged, this, [this](const QString &title) { setWindowTitle(title); });
  connect(page_, &QWebEnginePage::loadStarted, this, [this] {
    FLoading = true;
    update_navigation();
  });
  connect(page_, &QWebEnginePage::loadFinished, this, [this] {
    FLoading = false;
    update_navigation();
  });
  connect(page_, &QWebEnginePage::linkHovered, this, [this](const QString &url) { StatusBar->showMessage(url); });
  connect(page_, &QWebEnginePage::authenticationRequired, this, &Tbrowser::authenticate);
  connect(page_, &QWebEnginePage::proxyAuthenticationRequired, this,
          [this](const QUrl &, QAuthenticator *authenticator, const QString &proxy) {
            authenticate(QUrl("http://" + proxy), authenticator);
          });
  connect(profile_, &QWebEngineProfile::downloadRequested, this, &Tbrowser::download);
  connect(edAddress, &QLineEdit::returnPressed, this, [this] { load(edAddress->text()); });
}

void Tbrowser::connect_actions() {
  connect(&actPrev, &QAction::triggered, crm, &QWebEngineView::back);
  connect(&actNext, &QAction::triggered, crm, &QWebEngineView::forward);
  connect(&actReload, &QAction::triggered, this, [this] { FLoading ? crm->stop() : crm->reload(); });
  connect(&actGoTo, &QAction::triggered, this, [this] { load(edAddress->text()); });
  connect(&actPrint, &QAction::triggered, this, &Tbrowser::print_page);
  connect(&actGetSource, &QAction::triggered, this, [this] { show_as_text(true); });
  connect(&actGetText, &QAction::triggered, this, [this] { show_as_text(false); });
  connect(&actZoomIn, &QAction::triggered, this, [this] { set_zoom_level(zoom_level_ + kZoomStep); });
  connect(&actZoomOut, &QAction::triggered, this, [this] { set_zoom_level(zoom_level_ - kZoomStep); });
  connect(&actZoomReset, &QAction::triggered, this, [this] { set_zoom_level(0); });
  connect(&actShowDevTools, &QAction::triggered, this, &Tbrowser::show_dev_tools);
  connect(&actFileScheme, &QAction::triggered, this, [this] { load(kFileListing); });
  actFileScheme.setEnabled(file_scheme_registered() && !from_.file_root.isEmpty());
  update_navigation();
}

void Tbrowser::update_navigation() {
  actPrev.setEnabled(crm->history()->canGoBack());
  actNext.setEnabled(crm->history()->canGoForward());
  actReload.setText(FLoading ? "X" : "R");
}

void Tbrowser::load(const QString &address) { page_->load(QUrl::fromUserInput(address)); }

void Tbrowser::open_request(const QByteArray &token, const QString &address) {
  bridge_.set_token(token);
  page_->load(QUrl(address));
  show();
  raise();
  activateWindow();
}

void Tbrowser::answered(char mark) {
  // Every answer steps back first: the POS gets the focus back whichever
  // way the window ends.
  emit browserdata({});
  page_->load(QUrl(kStartPage));
  hide();
  emit browserdata(bridge_.token() + mark);
}

void Tbrowser::resize_to(int width, int height) {
  resize(width > 0 ? width : this->width(), height > 0 ? height : this->height());
}

void Tbrowser::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  if (form_x_percent() != global_options::kNoPosition && form_y_percent() != global_options::kNoPosition) {
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->geometry();
      move(area.x() + area.width() * form_x_percent() / kPercent, area.y() + area.height() * form_y_percent() / kPercent);
    }
  }
  raise();
  activateWindow();
  done = false;
}

void Tbrowser::closeEvent(QCloseEvent *event) {
  if (!done) {
    done = true;
    answered('~');
  }
  QWidget::closeEvent(event);
}

void Tbrowser::set_zoom_level(double level) {
  zoom_level_ = level;
  crm->setZoomFactor(std::clamp(std::pow(kZoomBase, level), kMinZoomFactor, kMaxZoomFactor));
}

void Tbrowser::show_as_text(bool source) {
  const QString heading = source ? QStringLiteral("Source:") : QStringLiteral("Text:");
  const auto show = [this, heading](const QString &text) {
    page_->setHtml("<html><body>" + heading + "<pre>" + text.toHtmlEscaped() + "</pre></body></html>",
                   QUrl(kTextPageAddress));
  };
  if (source) {
    page_->toHtml(show);
  } else {
    page_->toPlainText(show);
  }
}

void Tbrowser::print_page() {
  if (!printer_) printer_ = std::make_unique<QPrinter>();
  QPrintDialog dialog(printer_.get(), this);
  if (dialog.exec() == QDialog::Accepted) crm->print(printer_.get());
}

void Tbrowser::show_dev_tools() {
  if (!dev_tools_) {
    dev_tools_ = std::make_unique<QWebEngineView>();
    dev_tools_->setWindowTitle(windowTitle() + " - developer tools");
    page_->setDevToolsPage(dev_tools_->page());
  }
  dev_tools_->show();
  dev_tools_->raise();
}

void Tbrowser::download(QWebEngineDownloadRequest *request) {
  const QString suggested = QDir(request->downloadDirectory()).filePath(request->downloadFileName());
  const std::optional<QString> chosen = save_dialog_ ? save_dialog_(suggested) : std::nullopt;
  if (!chosen) {
    request->cancel();
    return;
  }
  const QFileInfo file(*chosen);
  request->setDownloadDirectory(file.absolutePath());
  request->setDownloadFileName(file.fileName());
  connect(request, &QWebEngineDownloadRequest::receivedBytesChanged, this, [this, request] {
    StatusBar->showMessage("Downloading ... " + QString::number(request->receivedBytes() / kBytesPerKb) + " Kb");
  });
  connect(request, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, request] {
    if (request->state() == QWebEngineDownloadRequest::DownloadCompleted) StatusBar->showMessage("Download complete");
  });
  request->accept();
}

void Tbrowser::authenticate(const QUrl &url, QAuthenticator *authenticator) {
  const std::optional<login> given = login_dialog_ ? login_dialog_(url.host()) : std::nullopt;
  if (!given) {
    // An authenticator left empty refuses the request.
    *authenticator = QAuthenticator();
    return;
  }
  authenticator->setUser(given->user);
  authenticator->setPassword(given->password);
}
