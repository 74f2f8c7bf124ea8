// The print log window: what the host would send to the receipt printer
// when the printer output is only this window. It keeps the last 100 lines
// and refreshes its text at most once per 100 ms burst. Its controls are
// made when it is first shown; until then only the lines are kept.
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
  // The text the window shows.
  const QString &shown() const { return shown_; }

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  void UpdateTimerTimer();
  void show_text(const QString &text);

  QPlainTextEdit *LogMemo = nullptr;
  QPushButton *Button1 = nullptr;
  QPushButton *Button2 = nullptr;
  QPushButton *CloseBtn = nullptr;
  QString shown_;
  QTimer UpdateTimer;
  QStringList lines_;
  QString partline;
};
