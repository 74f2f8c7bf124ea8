#include "host/windows/popup_window.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "host/core/bgr_colour.h"
#include "host/core/global.h"
#include "host/platform/x11_map.h"
#include "host/windows/title_bar.h"

namespace {

constexpr int kPercent = 100;
constexpr qint32 kNoColour = -1;
constexpr int kDocumentMargin = 2;
// How long a show waits for an earlier hide to land: at most half a second.
constexpr int kWithdrawWaitMs = 10;
constexpr int kWithdrawTries = 50;
// How often a shown window not yet on the screen is looked at: every
// second, for half a minute.
constexpr int kMapCheckMs = 1000;
constexpr int kMapChecks = 30;

// Lines as the memo will show them, wrapped at the width the panel gives
// it. Measured on a copy: the memo lays its own text out only once shown.
int shown_lines(const QFrame &panel, const QTextEdit &memo) {
  const std::unique_ptr<QTextDocument> copy(memo.document()->clone());
  copy->setDefaultFont(memo.font());
  copy->setDocumentMargin(memo.document()->documentMargin());
  copy->setTextWidth(panel.contentsRect().width() - 2 * memo.frameWidth());
  copy->size();  // lays the whole text out
  int lines = 0;
  for (QTextBlock block = copy->begin(); block.isValid(); block = block.next()) lines += block.layout()->lineCount();
  return lines;
}

QScreen &primary_screen() { return *QGuiApplication::primaryScreen(); }

}  // namespace

popup_window::popup_window(QWidget *parent) : QDialog(parent) {
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint;
  if (!show_border()) flags |= Qt::FramelessWindowHint;
  setWindowFlags(flags);
  if (form_color() != kNoColour) {
    QPalette colours = palette();
    colours.setColor(QPalette::Window, bgr_colour(static_cast<quint32>(form_color())));
    setPalette(colours);
    setAutoFillBackground(true);
  }

  Panel1 = new QFrame(this);
  Panel1->setFrameStyle(QFrame::Box | QFrame::Plain);
  FieldMemo = new QTextEdit(Panel1);
  FieldMemo->setReadOnly(true);
  FieldMemo->setFrameStyle(QFrame::NoFrame);
  FieldMemo->setFocusPolicy(Qt::NoFocus);
  FieldMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FieldMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FieldMemo->document()->setDocumentMargin(kDocumentMargin);
  auto *inside = new QVBoxLayout(Panel1);
  inside->setContentsMargins(0, 0, 0, 0);
  inside->addWidget(FieldMemo);
}

void popup_window::set_message_width(int width) {
  message_width_ = width;
  keep_title_whole();
}

void popup_window::keep_title_whole() {
  // The window's layout fixes its size to its contents: the panel asks for the room.
  const QMargins around = layout() != nullptr ? layout()->contentsMargins() : QMargins();
  const int screen = primary_screen().availableGeometry().width() - around.left() - around.right();
  const int for_title = title_bar_width(*this) - around.left() - around.right();
  Panel1->setFixedWidth(std::max(message_width_, std::min(for_title, screen)));
}

void popup_window::changeEvent(QEvent *event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::WindowTitleChange) keep_title_whole();
}

QLabel *popup_window::heading() {
  auto *label = new QLabel(this);
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  label->setAlignment(Qt::AlignCenter);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  return label;
}

QPushButton *popup_window::icon_button(QStyle::StandardPixmap icon, const QString &caption) {
  return new QPushButton(style()->standardIcon(icon), caption, this);
}

void popup_window::fill_message(const QString &prompt) {
  FieldMemo->setPlainText(QString(prompt).replace(QStringLiteral("\\\\"), QStringLiteral("\n")));
  QTextCursor all(FieldMemo->document());
  all.select(QTextCursor::Document);
  QTextBlockFormat centred;
  centred.setAlignment(Qt::AlignHCenter);
  all.mergeBlockFormat(centred);
  FieldMemo->moveCursor(QTextCursor::Start);
}

void popup_window::fit_message(int spare_lines, int margin) {
  layout()->activate();  // the panel's width comes from the layout
  const int line_height = QFontMetrics(FieldMemo->font()).height();
  const int wanted = (std::max(1, shown_lines(*Panel1, *FieldMemo)) + spare_lines) * line_height + margin;
  // A message taller than the screen scrolls, so that the buttons stay on it.
  const int rest_of_window = height() - Panel1->height();
  const int room = std::max(line_height + margin, primary_screen().availableGeometry().height() - rest_of_window);
  FieldMemo->setVerticalScrollBarPolicy(wanted > room ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  Panel1->setFixedHeight(std::min(wanted, room));
  layout()->activate();
}

void popup_window::show_unless(bool suppress) {
  if (!suppress) show_in_front();
  form_show();
}

void popup_window::show_in_front(int tries) {
  // Right after a hide the X window can still be mapped; shown again then,
  // the window manager's later withdrawal of it wins and the window is gone
  // for good while Qt counts it as shown. So the show waits, a few
  // milliseconds at a time, until the hide has landed.
  const QWindow *native = windowHandle();
  if (!isVisible() && native != nullptr && native->isExposed() && tries < kWithdrawTries) {
    QTimer::singleShot(kWithdrawWaitMs, this, [this, tries, hides = hides_] {
      if (hides == hides_) show_in_front(tries + 1);
    });
    return;
  }
  show();
  raise();
  activateWindow();
  QTimer::singleShot(kMapCheckMs, this, [this, hides = hides_] { map_if_dropped(hides); });
}

void popup_window::map_if_dropped(quint64 hides, int checks) {
  const QWindow *native = windowHandle();
  if (hides != hides_ || !isVisible() || native == nullptr || native->isExposed() || checks >= kMapChecks) return;
  platform::map_if_unmanaged(winId());
  QTimer::singleShot(kMapCheckMs, this, [this, hides, checks] { map_if_dropped(hides, checks + 1); });
}

void popup_window::setVisible(bool visible) {
  if (!visible) ++hides_;
  QDialog::setVisible(visible);
}

void popup_window::form_show() {
  const QRect screen = primary_screen().geometry();
  if (form_x_percent() != global_options::kNoPosition && form_y_percent() != global_options::kNoPosition) {
    move(screen.x() + screen.width() * form_x_percent() / kPercent,
         screen.y() + screen.height() * form_y_percent() / kPercent);
  } else {
    QRect frame = frameGeometry();
    frame.moveCenter(screen.center());
    move(frame.topLeft());
  }
  if (!isVisible()) return;
  on_show();
  raise();
  activateWindow();
}

void popup_window::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) form_show();
}

QByteArray popup_window::answer_line(const QString &mark, const QString &value) const {
  return (fieldtoken + mark + value + QStringLiteral("\r\n")).toLocal8Bit();
}

void popup_window::step_back() {
  emit formdata({});
  hide();
}

void popup_window::answer(const QString &mark, const QString &value) {
  step_back();
  emit formdata(answer_line(mark, value));
}

void popup_window::answer_once(const QString &mark, const QString &value) {
  if (done) return;
  done = true;
  answer(mark, value);
}
