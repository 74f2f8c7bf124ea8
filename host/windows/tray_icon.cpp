#include "host/windows/tray_icon.h"

#include "host/windows/tray_pictures.h"

namespace {

constexpr char kDisabled[] = "Disabled";
constexpr char kOk[] = "ok";
constexpr char kActive[] = "Active";
constexpr char kError[] = "Error";
constexpr const char *kActiveFrames[] = {"Active1", "Active2", "Active3"};
// A balloon waits a minute for the operator.
constexpr int kBalloonMs = 60000;

}  // namespace

tray_state::tray_state(std::function<tray_condition()> condition, QObject *parent)
    : QObject(parent), condition_(std::move(condition)) {
  ActiveImageTimer.setInterval(kActivityMs);
  connect(&IconTimer, &QTimer::timeout, this, &tray_state::IconTimerTimer);
  connect(&ActiveImageTimer, &QTimer::timeout, this, &tray_state::ActiveImageTimerTimer);
}

void tray_state::set_icon(const QString &name) {
  if (icon_ == name) return;
  icon_ = name;
  emit icon_changed(name);
}

void tray_state::update_tray_icon(bool activity) {
  switch (condition_()) {
    case tray_condition::disabled:
      if (iconset_ == kDisabled) return;
      iconset_ = kDisabled;
      set_icon("disabledimg");
      emit entry_visible(false);
      IconTimer.stop();
      return;
    case tray_condition::healthy: {
      const bool animating = ActiveImageTimer.isActive() && iconset_ == kActive;
      if (activity && !animating) {
        iconset_ = kActive;
        ActiveImageTimer.start();
        set_icon(kActiveFrames[0]);
        emit entry_visible(true);
        IconTimer.setInterval(kActiveFrameMs);
        IconTimer.start();
        iconcount_ = 0;
      } else if (activity) {
        // Another burst: one more second, the frames go on where they are.
        ActiveImageTimer.start();
      } else if (!animating && iconset_ != kOk) {
        iconset_ = kOk;
        set_icon("okimage");
        emit entry_visible(true);
        IconTimer.stop();
      }
      return;
    }
    case tray_condition::failing:
      if (iconset_ == kError) return;
      IconTimer.setInterval(kErrorBlinkMs);
      set_icon("ErrorImage");
      IconTimer.start();
      iconset_ = kError;
      iconcount_ = 0;
      return;
  }
}

void tray_state::IconTimerTimer() {
  ++iconcount_;
  if (iconset_ == kActive) {
    set_icon(kActiveFrames[iconcount_ % 3]);
  } else if (iconset_ == kError) {
    set_icon(iconcount_ % 2 != 0 ? "ErrorImage" : "BaseImage");
  }
}

void tray_state::ActiveImageTimerTimer() {
  ActiveImageTimer.stop();
  update_tray_icon(false);
}

tray_icon::tray_icon(const tray_menu_items &items, QObject *parent) : QObject(parent) {
  PopupMenu1.setObjectName("PopupMenu1");
  PopupMenu1.addAction(items.quit);
  PopupMenu1.addSeparator();
  PopupMenu1.addAction(items.enable);
  PopupMenu1.addAction(items.disable);
  PopupMenu1.addAction(items.standby);
  PopupMenu1.addSeparator();
  PopupMenu1.addAction(items.status);
  admin_ = PopupMenu1.addMenu("Admin");
  admin_->addAction(items.setup);
  admin_->addAction(items.technical_log);
  admin_->addAction(items.print_system_info);
  admin_->addAction(items.print_log);
  admin_->addAction(items.site_controller);
  PopupMenu1.addAction(items.upgrade);
  PopupMenu1.addAction(items.browser);
  // A desktop without a tray gets no icon; the state machine goes on alone.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  TrayIcon = std::make_unique<QSystemTrayIcon>();
  TrayIcon->setContextMenu(&PopupMenu1);
  TrayIcon->setIcon(tray_picture("disabledimg"));
  connect(TrayIcon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit open_requested();
  });
  connect(TrayIcon.get(), &QSystemTrayIcon::messageClicked, this, &tray_icon::balloon_clicked);
  TrayIcon->show();
}

tray_icon::~tray_icon() = default;

void tray_icon::show_icon(const QString &name) {
  if (TrayIcon) TrayIcon->setIcon(tray_picture(name));
}

void tray_icon::set_enabled(bool enabled) {
  PopupMenu1.setEnabled(enabled);
}

void tray_icon::show_balloon(const QString &title, const QString &text) {
  if (TrayIcon) TrayIcon->showMessage(title, text, QSystemTrayIcon::Information, kBalloonMs);
}
