// The text prompt: asks the operator for a line of text on behalf of the
// engine and answers with it, with a cancel or with the extra button's mark.
// Its data type filters the keys the edit takes.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "host/windows/popup_window.h"

class TPromptForm : public popup_window {
  Q_OBJECT

 public:
  explicit TPromptForm(QWidget *parent = nullptr);

  // Fills the window for a new request and shows it unless "suppress";
  // an unanswered request is dropped.
  void get_input(const QString &title, const QString &datatype, const QString &prompt, const QString &shortprompt,
                 const QString &token, const QString &range, const QString &def, bool suppress,
                 const QString &thirdfield, const QString &oktext, const QString &fieldname);

  QLabel *NameLbl;
  QLineEdit *FieldEdit;
  QPushButton *OkBtn;
  QPushButton *BitBtn2;
  QPushButton *ThirdBtn;
  QLabel *inputLbl;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void on_show() override;

 private:
  void OKBtnClick();
  void CancelBtnClick();
  void ThirdBtnClick();
  // False for a key the data type refuses with "text" in the edit.
  bool FieldEditKeyPress(QChar key, const QString &text) const;

  QString fieldrange;
  QString fieldtype;
};
