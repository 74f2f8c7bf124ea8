#include "host/logoutput.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

TPrintLog::TPrintLog() {
  setWindowTitle("PrintLog");
  UpdateTimer.setInterval(kUpdateMs);
  UpdateTimer.setSingleShot(true);
  QObject::connect(&UpdateTimer, &QTimer::timeout, this, [this] { UpdateTimerTimer(); });
}

void TPrintLog::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (LogMemo != nullptr) return;
  LogMemo = new QPlainTextEdit(this);
  Button1 = new QPushButton("Clear", this);
  Button2 = new QPushButton("PrnData", this);
  LogMemo->setReadOnly(true);
  LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Button2->hide();
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  buttons->addStretch();
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(LogMemo);
  layout->addLayout(buttons);
  QObject::connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  LogMemo->setPlainText(shown_);
}

void TPrintLog::show_text(const QString &text) {
  shown_ = text;
  if (LogMemo != nullptr) LogMemo->setPlainText(shown_);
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
