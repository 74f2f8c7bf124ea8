#include "host/windows/alert_list.h"

#include "host/core/global.h"
#include "host/core/log_text.h"

TAlertForm *alert_list::find(const QString &token) {
  const auto found = windows_.find(token);
  if (found == windows_.end()) return nullptr;
  found->second.used = ++uses_;
  return found->second.window.get();
}

TAlertForm *alert_list::take(const QString &token, const maker &make) {
  if (TAlertForm *window = find(token)) return window;
  if (windows_.size() >= kMaxWindows && !make_room(token)) return nullptr;
  entry &made = windows_[token];
  made.window = make();
  made.used = ++uses_;
  return made.window.get();
}

bool alert_list::make_room(const QString &token) {
  auto oldest = windows_.end();
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second.window->isVisible()) continue;
    if (oldest == windows_.end() || it->second.used < oldest->second.used) oldest = it;
  }
  const QString most = QString::number(kMaxWindows);
  if (oldest == windows_.end()) {
    log_("Alert window for " + logged_text(token) + " not made: " + most +
             " alert windows, the most kept, are all shown",
         seError);
    return false;
  }
  log_bound(windows_bound_,
            "Alert windows: " + most + " tokens have one, the most kept; the window of " +
                logged_text(oldest->first) + ", unused the longest, gives way to " + logged_text(token),
            "Alert windows: " + most + " tokens have one, the most kept; windows unused the longest still give way");
  dispose(std::move(oldest->second.window));
  windows_.erase(oldest);
  return true;
}

void alert_list::add_image(TAlertForm &window, const QString &token, const QString &guid, const QImage &picture) {
  if (window.image_count() < kMaxPictures) {
    window.AddImage(guid, picture);
    return;
  }
  const QString most = QString::number(kMaxPictures);
  log_bound(pictures_bound_,
            "Alert image " + logged_text(guid) + " for " + logged_text(token) + " not kept: its window holds " +
                most + " pictures, the most kept",
            "Alert images still not kept: windows hold " + most + " pictures, the most kept");
}

void alert_list::log_bound(repeated_failure &bound, const QString &first, const QString &still) {
  if (const std::optional<QString> line = bound.line(QStringLiteral("bound"), get_ticks(), first, still)) {
    log_(*line, seError);
  }
}

void alert_list::clear() {
  for (auto &[token, made] : windows_) dispose(std::move(made.window));
  windows_.clear();
}

void alert_list::dispose(std::unique_ptr<TAlertForm> window) {
  // An answer being sent can reach the engine, which can clear the alerts
  // while the window that answered is still in its click handler.
  window->hide();
  window.release()->deleteLater();
}
