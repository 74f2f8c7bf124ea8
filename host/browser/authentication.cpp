#include "host/browser/authentication.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

TPasswordDlg::TPasswordDlg(QWidget *parent)
    : QDialog(parent),
      edtusername(new QLineEdit(this)),
      edtPassword(new QLineEdit(this)),
      OKBtn(new QPushButton("OK", this)),
      CancelBtn(new QPushButton("Cancel", this)) {
  setWindowTitle("Authentication");
  edtPassword->setEchoMode(QLineEdit::Password);
  OKBtn->setDefault(true);
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  auto *fields = new QFormLayout;
  fields->addRow("Username", edtusername);
  fields->addRow("Password", edtPassword);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
}

std::optional<login> TPasswordDlg::ask(const QString &where) {
  setWindowTitle(where.isEmpty() ? QStringLiteral("Authentication") : "Authentication - " + where);
  edtusername->clear();
  edtPassword->clear();
  edtusername->setFocus();
  std::optional<login> given;
  if (exec() == QDialog::Accepted) given = login{edtusername->text(), edtPassword->text()};
  edtPassword->clear();
  return given;
}
