#include "host/windows/logoutput.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "host/windows/log_view.h"
#include "host/windows/title_bar.h"

namespace {
// The window opens showing this many characters of this many lines.
constexpr int kShownColumns = 64;
constexpr int kShownLines = 24;
// Room for the scroll bar, the frames and the buttons below the text.
constexpr int kSpareWidth = 48;
constexpr int kSpareLines = 4;

// Receipts line their columns up in characters: a font of one width.
QFont receipt_font() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }
}  // namespace

TPrintLog::TPrintLog() {
  setWindowTitle("PrintLog");
  const QFontMetrics metrics(receipt_font());
  resize(kShownColumns * metrics.horizontalAdvance('0') + kSpareWidth,
         (kShownLines + kSpareLines) * metrics.lineSpacing());
  UpdateTimer.setInterval(kUpdateMs);
  UpdateTimer.setSingleShot(true);
  QObject::connect(&UpdateTimer, &QTimer::timeout, this, [this] { UpdateTimerTimer(); });
}

void TPrintLog::showEvent(QShowEvent *event) {
  widen_for_title(*this);
  QWidget::showEvent(event);
  if (LogMemo != nullptr) return;
  LogMemo = new QPlainTextEdit(this);
  Button1 = new QPushButton("Clear", this);
  Button2 = new QPushButton("PrnData", this);
  CloseBtn = new QPushButton("Close", this);
  LogMemo->setReadOnly(true);
  LogMemo->setFont(receipt_font());
  LogMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Button2->hide();
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  buttons->addStretch();
  buttons->addWidget(CloseBtn);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(LogMemo);
  layout->addLayout(buttons);
  QObject::connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  QObject::connect(CloseBtn, &QPushButton::clicked, this, &QWidget::close);
  show_text(shown_);
}

void TPrintLog::show_text(const QString &text) {
  shown_ = text;
  if (LogMemo != nullptr) log_follower::show_text(*LogMemo, shown_);
}

void TPrintLog::Addline(const QString &s) {
  QString line = partline + s;
  partline.clear();
  if (line.size() > kMaxLineChars) line = line.left(kMaxLineChars) + "...";
  lines_.append(line);
  while (lines_.size() > kMaxLines) lines_.removeFirst();
  UpdateTimer.start();
}

void TPrintLog::AddPartial(const QString &s) {
  partline += s;
  UpdateTimer.start();
}

void TPrintLog::UpdateTimerTimer() {
  if (!partline.isEmpty()) Addline(QString());
  UpdateTimer.stop();
  show_text(lines_.join('\n'));
}

void TPrintLog::Button1Click() {
  lines_.clear();
  show_text(QString());
}
