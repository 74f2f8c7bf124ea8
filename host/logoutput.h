// The print log window: what the host would send to the receipt printer
// when the printer output is only this window. It keeps the last 100 lines
// and refreshes its text at most once per 100 ms burst.
#pragma once

#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class TPrintLog : public QWidget {
 public:
  static constexpr int kMaxLines = 100;
  static constexpr int kMaxLineChars = 100;
  static constexpr int kUpdateMs = 100;

  TPrintLog();

  // Completes and stores one line (the start kept by AddPartial goes first).
  void Addline(const QString &s);
  // The start of a line whose end has not arrived yet.
  void AddPartial(const QString &s);
  void Button1Click();

  const QStringList &lines() const { return lines_; }
  QString shown() const { return LogMemo->toPlainText(); }

 private:
  void UpdateTimerTimer();

  QPlainTextEdit *LogMemo;
  QPushButton *Button1;
  QPushButton *Button2;
  QTimer UpdateTimer;
  QStringList lines_;
  QString partline;
};
