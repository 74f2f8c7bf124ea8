// The tray icon: the picture that tells the operator the system's state at
// a glance, and the menu behind it. The state machine is plain code with
// its two timers, so it runs (and can be driven) without a system tray;
// the QSystemTrayIcon only shows what it decides.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

// What the icon reflects of the system.
enum class tray_condition { disabled, healthy, failing };

// Which picture shows: the sets "Disabled", "ok", "Active" (animated for a
// second after each input burst) and "Error" (blinking).
class tray_state : public QObject {
  Q_OBJECT

 public:
  static constexpr int kActiveFrameMs = 150;
  static constexpr int kErrorBlinkMs = 600;
  static constexpr int kActivityMs = 1000;

  // Asked on every update: the system state, the status manager's ok flag
  // and its site-controller flag in one word.
  explicit tray_state(std::function<tray_condition()> condition, QObject *parent = nullptr);

  // Sets the icon for the current condition; "activity" for an input burst.
  void update_tray_icon(bool activity);
  // The animation or blink step.
  void IconTimerTimer();
  // A second without input: the animation ends.
  void ActiveImageTimerTimer();

  const QString &iconset() const { return iconset_; }
  // The picture shown: "disabledimg", "okimage", "Active1" to "Active3",
  // "ErrorImage" or "BaseImage".
  const QString &icon() const { return icon_; }
  int iconcount() const { return iconcount_; }
  const QTimer &icon_timer() const { return IconTimer; }
  const QTimer &activity_timer() const { return ActiveImageTimer; }

 signals:
  void icon_changed(const QString &name);
  // Whether the console's entry field is offered with this state.
  void entry_visible(bool visible);

 private:
  void set_icon(const QString &name);

  std::function<tray_condition()> condition_;
  QString iconset_;
  QString icon_;
  int iconcount_ = 0;
  QTimer IconTimer;
  QTimer ActiveImageTimer;
};

// The menu's items, owned by the main window.
struct tray_menu_items {
  QAction *quit, *enable, *disable, *standby, *status;
  QAction *setup, *technical_log, *print_system_info, *print_log, *site_controller;
  QAction *upgrade, *browser;
};

// The tray icon itself and its menu "PopupMenu1". Without a system tray
// only the menu exists (the console's button pops it up).
class tray_icon : public QObject {
  Q_OBJECT

 public:
  tray_icon(const tray_menu_items &items, QObject *parent = nullptr);
  ~tray_icon() override;

  QMenu &menu() { return PopupMenu1; }
  // Nullptr when the desktop has no system tray.
  QSystemTrayIcon *icon() { return TrayIcon.get(); }
  void show_icon(const QString &name);
  void set_enabled(bool enabled);
  // A balloon message, where a tray shows them.
  void show_balloon(const QString &title, const QString &text);

 signals:
  // A click or double click on the icon.
  void open_requested();
  void balloon_clicked();

 private:
  QMenu PopupMenu1;
  QMenu *admin_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> TrayIcon;
};
