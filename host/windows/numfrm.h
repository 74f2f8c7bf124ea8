// The numeric prompt: a keypad that asks the operator for a number on
// behalf of the engine. In currency mode the digits fill an amount in cents
// from the right (and may carry a minus sign); in numeric mode they are
// typed as a plain number.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <array>

#include "host/windows/popup_window.h"

class TNumPromptForm : public popup_window {
  Q_OBJECT

 public:
  // The display keeps at most this many characters.
  static constexpr int kDisplayLength = 21;

  explicit TNumPromptForm(QWidget *parent = nullptr);

  // Fills the window for a new request and shows it unless "suppress";
  // an unanswered request is dropped.
  void get_input(const QString &title, const QString &datatype, const QString &prompt, const QString &shortprompt,
                 const QString &token, const QString &range, const QString &def, bool suppress,
                 const QString &req_second, const QString &oktext, const QString &fieldname);

  QString DisplayText() const;
  void SetDisplayText(const QString &text);

  QPushButton *OkBtn;
  QPushButton *CancelBtn;
  QLabel *NameLbl;
  // The digit keys, SpeedButton[7] for "7".
  std::array<QPushButton *, 10> SpeedButton{};
  QFrame *DispPanel;
  QFrame *Panel3;
  QLabel *resultLabel;
  QPushButton *SpeedButtonC;
  // The point key, or the sign key "+/-" in currency mode with a sign.
  QPushButton *SpeedButtondot;
  // Shown while the value is negative.
  QLabel *minuslbl;
  QPushButton *secondbtn;
  QLabel *inputLbl;

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void on_show() override;

 private:
  void FormKeyPress(QChar key);
  void currency_key(QChar key);
  void numeric_key(QChar key);
  void OkBtnClick();
  void CancelBtnClick();
  void secondbtnClick();
  void SpeedButtondotClick();

  QString fieldrange;
  // First character "C": currency mode; second "N" (currency) offers the
  // sign key, "I" (numeric) hides the point key.
  QString fieldtype;
  bool minuskey = false;
};
