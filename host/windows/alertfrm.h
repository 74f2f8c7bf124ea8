// An alert window: a small borderless picture, or a short animation of
// pictures, that stays on top of the POS application and never takes the
// focus. The engine fills and shows it through the main window, one window
// per field token. The operator acknowledges it by clicking the picture,
// dismisses it with its close button, and drags it anywhere on the screen;
// where it was left is kept per token by the owner and used next time.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QRegion>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class TAlertForm : public QWidget {
  Q_OBJECT

 public:
  // The stored position of a token's window, kept by the owner; -1, -1
  // when none was ever stored.
  struct position_store {
    std::function<void(qint32 &top, qint32 &left, const QString &token)> Getformposition;
    std::function<void(qint32 top, qint32 left, const QString &token)> Saveformposition;
  };

  static constexpr int kDesignWidth = 247;
  static constexpr int kDesignHeight = 245;
  // Shorter cycle times show the first picture of the range only.
  static constexpr int kMinCycleMs = 100;
  static constexpr int kPositionSaveDelayMs = 1000;
  // A pixel is background when each channel differs from the top-left pixel's by less.
  static constexpr int kBackgroundTolerance = 8;
  // The most rectangles a picture's shape is made of. A picture cut out
  // along its shape's edge, full screen at 3840 x 2160, takes some tens of
  // thousands; past this (noise, a dithered background) the picture is
  // shown whole: the shape would cost the X server more than it shows.
  static constexpr int kMaxShapePieces = 250000;

  explicit TAlertForm(position_store positions = {}, QWidget *parent = nullptr);
  ~TAlertForm() override;

  // Appends a picture; the window keeps its own copy, and its shape, worked
  // out here once. False when the picture is shown whole, its shape being
  // of more than kMaxShapePieces.
  bool AddImage(const QString &identifier, const QImage &bitmap);
  // Forgets every picture and stops the animation; what is shown stays.
  void ClearImageList();
  // Shows pictures startindex to endindex (either order, limited to the
  // list), cycling every cycletime ms when that is 100 or more. A
  // startindex of -1 hides the window.
  void DisplayImage(int startindex, int endindex, int cycletime, const QString &token, bool cancel_btn);
  // The window command "A": caption, token and kept fields; shown and
  // raised unless suppressed. The other arguments mean nothing to an alert.
  void show_msg(const QString &title, const QString &datatype, const QString &prompt, const QString &fieldname,
                const QString &token, const QString &range, const QString &def, const QString &secondfield,
                const QString &thirdfield, const QString &oktext, bool suppress);
  // The window's shape for a picture: runs of background pixels cut out,
  // except under the close button while it is shown.
  QRegion make_region(const QImage &bitmap) const;
  // A picture's own shape (the close button aside); none past kMaxShapePieces.
  static std::optional<QRegion> picture_shape(const QImage &bitmap);

  int image_count() const { return static_cast<int>(bmlist.size()); }
  // The memory its pictures take: each decoded, with its shape, and the
  // largest once more, as the window draws it.
  qint64 memory_held() const;
  int image_index() const { return imgindex; }
  QLabel &picture() { return *Image1; }
  const QTimer &animation_timer() const { return ImgTmr; }

 signals:
  // The operator's answer for the engine: the token, then "=ok" or "~", then CR LF.
  void formdata(const QByteArray &text);

 protected:
  void showEvent(QShowEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;

 private:
  struct picture_entry {
    QString identifier;
    QImage image;
    std::optional<QRegion> shape;
  };
  void show_image(int index, bool resize_window);
  QRegion window_shape(const std::optional<QRegion> &shape, QSize size) const;
  void ImgTmrTimer();
  void PositionSaveTimerTimer();
  void CanBtnClick();
  void answer(const char *suffix);
  QPoint inside_work_area(QPoint top_left) const;

  QString fieldrange;
  QString fieldtype;
  QString fieldtoken;
  QRegion FRegion;
  std::vector<picture_entry> bmlist;
  int imgindex = 0;
  int indexstart = 0;
  int indexend = 0;
  QLabel *Image1;
  QPushButton *CanBtn;
  QTimer ImgTmr;
  QTimer PositionSaveTimer;
  position_store positions_;
  // A press on the picture: where it grabbed the window, and whether the
  // window has moved since (then the release is no click).
  bool pressed_ = false;
  bool dragged_ = false;
  QPoint press_global_;
  QPoint grab_offset_;
};
