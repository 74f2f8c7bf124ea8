#include "host/windows/alertfrm.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/core/global.h"

namespace {

constexpr QRect kCloseButtonRect{0, 0, 23, 22};
// Where the window appears when the command line places pop-up windows.
constexpr QPoint kDesignPosition{0, 0};

bool near_colour(const uchar *pixel, QRgb colour) {
  return std::abs(pixel[0] - qRed(colour)) < TAlertForm::kBackgroundTolerance &&
         std::abs(pixel[1] - qGreen(colour)) < TAlertForm::kBackgroundTolerance &&
         std::abs(pixel[2] - qBlue(colour)) < TAlertForm::kBackgroundTolerance;
}

}  // namespace

TAlertForm::TAlertForm(position_store positions, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      Image1(new QLabel(this)),
      CanBtn(new QPushButton("X", this)),
      positions_(std::move(positions)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  resize(kDesignWidth, kDesignHeight);
  if (form_x_percent() != global_options::kNoPosition && form_y_percent() != global_options::kNoPosition) {
    move(kDesignPosition);
  }
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image1->setGeometry(0, 0, kDesignWidth, kDesignHeight);
  CanBtn->setGeometry(kCloseButtonRect);
  CanBtn->setFlat(true);
  CanBtn->setFocusPolicy(Qt::NoFocus);
  QObject::connect(CanBtn, &QPushButton::clicked, this, &TAlertForm::CanBtnClick);
  ImgTmr.setSingleShot(true);
  QObject::connect(&ImgTmr, &QTimer::timeout, this, &TAlertForm::ImgTmrTimer);
  PositionSaveTimer.setSingleShot(true);
  PositionSaveTimer.setInterval(kPositionSaveDelayMs);
  QObject::connect(&PositionSaveTimer, &QTimer::timeout, this, &TAlertForm::PositionSaveTimerTimer);
}

TAlertForm::~TAlertForm() { ClearImageList(); }

bool TAlertForm::AddImage(const QString &identifier, const QImage &bitmap) {
  std::optional<QRegion> shape = picture_shape(bitmap);
  const bool shaped = shape.has_value() || bitmap.isNull();
  bmlist.push_back({identifier, bitmap, std::move(shape)});
  return shaped;
}

void TAlertForm::ClearImageList() {
  bmlist.clear();
  ImgTmr.stop();
}

qint64 TAlertForm::memory_held() const {
  qint64 held = 0;
  qint64 largest_drawn = 0;
  for (const picture_entry &entry : bmlist) {
    held += entry.image.sizeInBytes();
    if (entry.shape) held += qint64{entry.shape->rectCount()} * qint64{sizeof(QRect)};
    // Drawn from a pixmap of 32 bits a pixel.
    largest_drawn = std::max(largest_drawn, qint64{entry.image.width()} * entry.image.height() * 4);
  }
  return held + largest_drawn;
}

std::optional<QRegion> TAlertForm::picture_shape(const QImage &bitmap) {
  if (bitmap.isNull()) return QRegion();
  const QImage rgb = bitmap.convertToFormat(QImage::Format_RGB888);
  const QRgb background = rgb.pixel(0, 0);
  const int width = rgb.width();
  // The kept runs of each row; equal neighbouring rows become one band.
  std::vector<QRect> bands;
  std::vector<QRect> row;
  std::size_t last_band = 0;  // first rectangle of the band above
  for (int y = 0; y < rgb.height(); ++y) {
    const uchar *line = rgb.constScanLine(y);
    // A row of the same pixels as the one above (large plain areas) is not read again.
    const bool same_pixels =
        y > 0 && std::memcmp(line, rgb.constScanLine(y - 1), static_cast<std::size_t>(width) * 3) == 0;
    const auto kept = [&](int x) { return !near_colour(line + 3 * x, background); };
    row.clear();
    for (int x = 0; x < width && !same_pixels;) {
      while (x < width && !kept(x)) ++x;
      const int start = x;
      while (x < width && kept(x)) ++x;
      if (x > start) row.emplace_back(start, y, x - start, 1);
    }
    const bool same_as_above =
        same_pixels ||
        (y > 0 && bands.size() - last_band == row.size() &&
         std::equal(row.begin(), row.end(), bands.begin() + static_cast<std::ptrdiff_t>(last_band),
                    [](const QRect &a, const QRect &b) { return a.left() == b.left() && a.right() == b.right(); }));
    if (same_as_above) {
      for (auto band = bands.begin() + static_cast<std::ptrdiff_t>(last_band); band != bands.end(); ++band) {
        band->setBottom(y);
      }
      continue;
    }
    last_band = bands.size();
    bands.insert(bands.end(), row.begin(), row.end());
    if (bands.size() > static_cast<std::size_t>(kMaxShapePieces)) return std::nullopt;
  }
  QRegion region;
  region.setRects(bands.data(), static_cast<int>(bands.size()));
  return region;
}

QRegion TAlertForm::window_shape(const std::optional<QRegion> &shape, QSize size) const {
  const QRect whole(QPoint(0, 0), size);
  if (!shape) return whole;
  // Pixels under the shown close button, its edges included, stay in the window.
  if (CanBtn->isHidden()) return *shape;
  return shape->united(CanBtn->geometry().adjusted(0, 0, 1, 1).intersected(whole));
}

QRegion TAlertForm::make_region(const QImage &bitmap) const {
  if (bitmap.isNull()) return {};
  return window_shape(picture_shape(bitmap), bitmap.size());
}

void TAlertForm::show_image(int index, bool resize_window) {
  const picture_entry &entry = bmlist.at(static_cast<std::size_t>(index));
  Image1->setPixmap(QPixmap::fromImage(entry.image));
  if (resize_window) {
    Image1->resize(entry.image.size());
    resize(entry.image.size());
  }
  FRegion = entry.image.isNull() ? QRegion() : window_shape(entry.shape, entry.image.size());
  setMask(FRegion);
}

void TAlertForm::DisplayImage(int startindex, int endindex, int cycletime, const QString &token, bool cancel_btn) {
  // A new display restarts the animation or ends it.
  ImgTmr.stop();
  if (startindex == -1) {
    hide();
    return;
  }
  const int last = image_count() - 1;
  startindex = std::clamp(startindex, 0, std::max(last, 0));
  endindex = std::clamp(endindex, 0, std::max(last, 0));
  indexstart = std::min(startindex, endindex);
  indexend = std::max(startindex, endindex);
  if (bmlist.empty()) return;
  // The shape depends on the close button, so it is set first.
  fieldtoken = token;
  CanBtn->setVisible(cancel_btn);
  imgindex = indexstart;
  show_image(imgindex, true);
  qint32 top = -1;
  qint32 left = -1;
  if (positions_.Getformposition) positions_.Getformposition(top, left, token);
  if (top >= 0 && left >= 0) {
    const QRect area = screen()->availableGeometry();
    QPoint place = pos();
    if (top <= area.height() - height()) place.setY(top);
    if (left <= area.width() - width()) place.setX(left);
    move(place);
  }
  show();
  if (cycletime >= kMinCycleMs && image_count() > 1 && indexstart != indexend) ImgTmr.start(cycletime);
}

void TAlertForm::show_msg(const QString &title, const QString &datatype, const QString & /*prompt*/,
                          const QString & /*fieldname*/, const QString &token, const QString &range,
                          const QString & /*def*/, const QString & /*secondfield*/,
                          const QString & /*thirdfield*/, const QString & /*oktext*/, bool suppress) {
  setWindowTitle(title);
  fieldtype = datatype;
  fieldtoken = token;
  fieldrange = range;
  if (!suppress) show();
  if (isVisible()) raise();
}

void TAlertForm::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // On top of whatever the POS raised meanwhile, still without the focus.
  raise();
}

void TAlertForm::ImgTmrTimer() {
  ImgTmr.stop();
  if (!isVisible() || bmlist.empty()) return;
  const int last = image_count() - 1;
  imgindex = imgindex + 1 > std::min(indexend, last) ? std::min(indexstart, last) : imgindex + 1;
  show_image(imgindex, false);
  ImgTmr.start();
}

void TAlertForm::answer(const char *suffix) { emit formdata(fieldtoken.toLocal8Bit() + suffix + "\r\n"); }

void TAlertForm::CanBtnClick() {
  hide();
  answer("~");
}

void TAlertForm::mousePressEvent(QMouseEvent *event) {
  pressed_ = true;
  dragged_ = false;
  press_global_ = event->globalPosition().toPoint();
  grab_offset_ = press_global_ - pos();
}

void TAlertForm::mouseMoveEvent(QMouseEvent *event) {
  if (!pressed_) return;
  const QPoint global = event->globalPosition().toPoint();
  if (!dragged_ && (global - press_global_).manhattanLength() < QApplication::startDragDistance()) return;
  dragged_ = true;
  move(inside_work_area(global - grab_offset_));
  PositionSaveTimer.start();
}

void TAlertForm::mouseReleaseEvent(QMouseEvent *event) {
  // A press that moved the window was a drag, not an answer.
  if (pressed_ && !dragged_ && event->button() == Qt::LeftButton) answer("=ok");
  pressed_ = false;
}

void TAlertForm::mouseDoubleClickEvent(QMouseEvent *event) {
  pressed_ = false;
  if (event->button() != Qt::LeftButton) return;
  answer("=ok");
  hide();
}

QPoint TAlertForm::inside_work_area(QPoint top_left) const {
  const QRect area = screen()->availableGeometry();
  QRect proposed(top_left, size());
  if (proposed.left() < area.left()) proposed.moveLeft(area.left());
  if (proposed.top() < area.top()) proposed.moveTop(area.top());
  if (proposed.right() > area.right()) proposed.moveRight(area.right());
  if (proposed.bottom() > area.bottom()) proposed.moveBottom(area.bottom());
  return proposed.topLeft();
}

void TAlertForm::PositionSaveTimerTimer() {
  PositionSaveTimer.stop();
  if (positions_.Saveformposition) positions_.Saveformposition(y(), x(), fieldtoken);
}
