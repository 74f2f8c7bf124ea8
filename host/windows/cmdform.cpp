#include "host/windows/cmdform.h"

#include <QDateTime>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QVBoxLayout>

#include "host/core/global.h"
#include "host/windows/log_view.h"
#include "host/windows/title_bar.h"

namespace {

// The system's short date and long time.
QString now_text() {
  const QLocale locale = QLocale::system();
  const QDateTime now = QDateTime::currentDateTime();
  return locale.toString(now.date(), QLocale::ShortFormat) + ' ' + locale.toString(now.time(), QLocale::LongFormat);
}

}  // namespace

TCommands::TCommands(QWidget *parent) : QWidget(parent) { setWindowTitle("Slave Information"); }

void TCommands::make_controls() {
  auto *layout = new QVBoxLayout(this);
  auto *grid = new QGridLayout;
  for (std::size_t tag = 0; tag < kCommands.size(); ++tag) {
    buttons_[tag] = new QPushButton(kCommands[tag].caption, this);
    QObject::connect(buttons_[tag], &QPushButton::clicked, this, [this, tag] { Button1Click(tag); });
    grid->addWidget(buttons_[tag], static_cast<int>(tag / 2), static_cast<int>(tag % 2));
  }
  TestPrintBtn = new QPushButton("Test Print Output", this);
  QObject::connect(TestPrintBtn, &QPushButton::clicked, this, &TCommands::test_print);
  grid->addWidget(TestPrintBtn, static_cast<int>(kCommands.size() / 2), 1);
  layout->addLayout(grid);
  HistoryList = new QPlainTextEdit(this);
  HistoryList->setReadOnly(true);
  // One line an entry, so that the newest is always the last line.
  HistoryList->setLineWrapMode(QPlainTextEdit::NoWrap);
  layout->addWidget(HistoryList);
  Button8 = new QPushButton("Close", this);
  QObject::connect(Button8, &QPushButton::clicked, this, &QWidget::close);
  layout->addWidget(Button8, 0, Qt::AlignRight);
}

void TCommands::Button1Click(std::size_t tag) {
  if (!SendProc) return;
  const command_button &button = kCommands.at(tag);
  if (SendProc(button.command)) {
    add_history(now_text() + " Command : " + button.caption + " requested");
    return;
  }
  emit log(now_text() + " Command : " + button.command + " FAILED", seInfo);
  show_message(kFailedMessage);
}

void TCommands::add_response(const QString &text) { add_history(now_text() + ' ' + text); }

void TCommands::add_history(const QString &line) {
  history_ += (history_.isEmpty() ? QString() : QString('\n')) + line;
  if (HistoryList != nullptr) log_follower::show_text(*HistoryList, history_);
}

void TCommands::showEvent(QShowEvent *event) {
  if (HistoryList == nullptr) make_controls();
  widen_for_title(*this);
  history_.clear();
  HistoryList->clear();
  QWidget::showEvent(event);
}

void TCommands::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}
