// The notification: a message for the operator on behalf of the engine,
// confirmed with OK or answered with one of two more buttons; it may time
// out, and with the OK text "-" a timed message shows no OK at all.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "host/windows/popup_window.h"

class Tnotifyform : public popup_window {
  Q_OBJECT

 public:
  explicit Tnotifyform(QWidget *parent = nullptr);

  // Fills the window for a new message and shows it unless "suppress";
  // "def" is the time-out in seconds. The time-out counts while the window
  // is shown.
  void show_msg(const QString &title, const QString &datatype, const QString &prompt, const QString &fieldname,
                const QString &token, const QString &range, const QString &def, const QString &secondfield,
                const QString &thirdfield, const QString &oktext, bool suppress);

  QPushButton *OkBtn;
  QLabel *PromptLbl;
  QTimer *Timer1;
  QPushButton *SecondBtn;
  QPushButton *ThirdBtn;

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void on_show() override;

 private:
  void Timer1Timer();
  void OkBtnClick();
  void SecondBtnClick();
  void ThirdBtnClick();
};
