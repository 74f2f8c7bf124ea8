#include "host/windows/alert_list.h"

#include "host/core/global.h"
#include "host/core/log_text.h"
#include "host/render/bitmap_file.h"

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

void alert_list::add_image(TAlertForm &window, const QString &token, const QString &guid, const QByteArray &bitmap) {
  const QString image = "Alert image " + logged_text(guid) + " for " + logged_text(token);
  if (window.image_count() >= kMaxPictures) {
    const QString most = QString::number(kMaxPictures);
    log_bound(pictures_bound_, image + " not kept: its window holds " + most + " pictures, the most kept",
              "Alert images still not kept: windows hold " + most + " pictures, the most kept");
    return;
  }
  bitmap_file file(bitmap);
  const QSize size = file.size();
  if (size.width() > kMaxPictureSide || size.height() > kMaxPictureSide || file.pixels() > kMaxPicturePixels) {
    const QString most = "at most " + QString::number(kMaxPicturePixels) + " pixels, " +
                         QString::number(kMaxPictureSide) + " a side";
    log_bound(size_bound_, image + " not kept: it is " + file.size_text() + ", more than an alert window shows (" +
                               most + ")",
              "Alert images still not kept: more than an alert window shows (" + most + ")");
    return;
  }
  // Weighed by its header before it is decoded: the picture, the most its
  // shape may take, and the pixmap it is drawn from.
  const qint64 most_taken = file.decoded_bytes() + qint64{TAlertForm::kMaxShapePieces} * qint64{sizeof(QRect)} +
                            file.pixels() * 4;
  if (memory_held() + most_taken > kMaxMemory) {
    const QString most = QString::number(kMaxMemory / (1024 * 1024)) + " MiB";
    log_bound(memory_bound_,
              image + " not kept: the alert windows' pictures would take more than " + most + ", the most kept",
              "Alert images still not kept: the alert windows' pictures take up to " + most + ", the most kept");
    return;
  }
  const QImage picture = file.read();
  if (picture.isNull()) {
    log_(image + " is not a bitmap", seError);
    return;
  }
  if (!window.AddImage(guid, picture)) {
    const QString most = QString::number(TAlertForm::kMaxShapePieces);
    log_bound(shape_bound_,
              image + " is shown whole: cutting its background out would take more than " + most + " rectangles",
              "Alert images still shown whole: cutting their background out would take more than " + most +
                  " rectangles");
  }
}

qint64 alert_list::memory_held() const {
  qint64 held = 0;
  for (const auto &[token, made] : windows_) held += made.window->memory_held();
  return held;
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
