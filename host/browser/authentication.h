// The login dialog a web page's server or proxy asks for. What is typed goes
// to the request that asked and is cleared from the dialog at once; nothing
// is kept.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <optional>

struct login {
  QString user;
  QString password;
};

class TPasswordDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TPasswordDlg(QWidget *parent = nullptr);

  // Shows the dialog modally for "where" (a host, or a proxy); the login on
  // OK, nothing on Cancel.
  std::optional<login> ask(const QString &where);

  QLineEdit *edtusername;
  QLineEdit *edtPassword;
  QPushButton *OKBtn;
  QPushButton *CancelBtn;
};
