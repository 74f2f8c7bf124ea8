// The alert windows by token, as the engine makes them, and their bounds.
// A shop uses a handful of tokens with a few pictures each; a script that
// names a new token, or adds a picture, for every receipt would otherwise
// pile windows and pictures up for the life of the program. Past the bound
// the window least recently used and not shown gives way (its token gets a
// new one when used again); a window past its bound of pictures keeps
// those it has. Each bound met is logged, its repeats summed up.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "host/core/repeated_failure.h"
#include "host/core/sys_log.h"
#include "host/windows/alertfrm.h"

class alert_list {
 public:
  // Tokens with a window at once, and pictures in a window: far above what
  // a shop configures.
  static constexpr std::size_t kMaxWindows = 16;
  static constexpr int kMaxPictures = 32;
  // A picture no screen shows whole is refused before it is decoded: past
  // a 4K screen's side or its pixels, either way up.
  static constexpr int kMaxPictureSide = 3840;
  static constexpr qint64 kMaxPicturePixels = qint64{3840} * 2160;
  // The memory the pictures of all windows may take (TAlertForm::memory_held).
  // The largest real alert, a full-screen animation of eight frames at
  // 3840 x 2160 in 24 bits, takes 300 MB of it; 16 windows of 32 pictures
  // at the bound would take 17 GB.
  static constexpr qint64 kMaxMemory = qint64{512} * 1024 * 1024;

  using logger = std::function<void(const QString &text, event_kind kind)>;
  using maker = std::function<std::unique_ptr<TAlertForm>()>;

  explicit alert_list(logger log) : log_(std::move(log)) {}
  alert_list(const alert_list &) = delete;
  alert_list &operator=(const alert_list &) = delete;

  // The token's window, counted as used; nullptr when it has none.
  TAlertForm *find(const QString &token);
  // The token's window, made by "make" on first use; nullptr when the
  // bound is met and every window is shown.
  TAlertForm *take(const QString &token, const maker &make);
  // Appends the picture of the bitmap file unless the window holds
  // kMaxPictures already, the picture is past the size bounds, is no
  // bitmap, or would take the windows past kMaxMemory.
  void add_image(TAlertForm &window, const QString &token, const QString &guid, const QByteArray &bitmap);
  // Every window goes (hidden at once, deleted once its handlers are done).
  void clear();
  std::size_t size() const { return windows_.size(); }

 private:
  struct entry {
    std::unique_ptr<TAlertForm> window;
    quint64 used = 0;
  };
  // Makes room for one more window; false when none can give way.
  bool make_room(const QString &token);
  void log_bound(repeated_failure &bound, const QString &first, const QString &still);
  qint64 memory_held() const;
  static void dispose(std::unique_ptr<TAlertForm> window);

  logger log_;
  std::map<QString, entry> windows_;
  quint64 uses_ = 0;
  repeated_failure windows_bound_;
  repeated_failure pictures_bound_;
  repeated_failure size_bound_;
  repeated_failure memory_bound_;
  repeated_failure shape_bound_;
};
