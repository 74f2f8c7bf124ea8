#include "host/windows/promptfrm.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <array>

namespace {

constexpr int kMessageWidth = 340;
constexpr int kMessageMargin = 8;
constexpr char16_t kFirstTyped = 32;

// The data types that filter keys: digits always, the point while the text
// holds none, the minus sign only into an empty edit. Other types take all.
struct key_rule {
  const char *type;
  bool point;
  bool minus;
};
constexpr std::array<key_rule, 4> kKeyRules{{
    {"SN", true, true},
    {"SP", true, false},
    {"SI", false, true},
    {"SV", false, false},
}};

}  // namespace

TPromptForm::TPromptForm(QWidget *parent) : popup_window(parent) {
  NameLbl = heading();
  inputLbl = new QLabel(this);
  FieldEdit = new QLineEdit(this);
  FieldEdit->installEventFilter(this);
  OkBtn = icon_button(QStyle::SP_DialogOkButton, "OK");
  OkBtn->setDefault(true);
  BitBtn2 = icon_button(QStyle::SP_DialogCancelButton, "Cancel");
  ThirdBtn = new QPushButton(this);
  ThirdBtn->hide();
  set_message_width(kMessageWidth);

  auto *layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(NameLbl);
  layout->addWidget(Panel1);
  auto *input = new QHBoxLayout;
  input->addWidget(inputLbl);
  input->addWidget(FieldEdit, 1);
  layout->addLayout(input);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OkBtn);
  buttons->addWidget(BitBtn2);
  buttons->addWidget(ThirdBtn);
  layout->addLayout(buttons);

  connect(OkBtn, &QPushButton::clicked, this, &TPromptForm::OKBtnClick);
  connect(BitBtn2, &QPushButton::clicked, this, &TPromptForm::CancelBtnClick);
  connect(ThirdBtn, &QPushButton::clicked, this, &TPromptForm::ThirdBtnClick);
}

void TPromptForm::get_input(const QString &title, const QString &datatype, const QString &prompt,
                            const QString &shortprompt, const QString &token, const QString &range, const QString &def,
                            bool suppress, const QString &thirdfield, const QString &oktext, const QString &fieldname) {
  setWindowTitle(title);
  fieldtype = datatype;
  NameLbl->setText(fieldname);
  inputLbl->setText(shortprompt);
  fill_message(prompt);
  fieldtoken = token;
  fieldrange = range;
  FieldEdit->setText(def);
  done = false;
  ThirdBtn->setText(thirdfield);
  ThirdBtn->setVisible(!thirdfield.isEmpty());
  fit_message(0, kMessageMargin);
  OkBtn->setText(oktext.isEmpty() ? QStringLiteral("OK") : oktext);
  show_unless(suppress);
}

void TPromptForm::on_show() {
  FieldEdit->setFocus();
  FieldEdit->selectAll();
}

bool TPromptForm::FieldEditKeyPress(QChar key, const QString &text) const {
  if (key.unicode() < kFirstTyped) return true;
  for (const key_rule &rule : kKeyRules) {
    if (fieldtype != QLatin1String(rule.type)) continue;
    if (key >= '0' && key <= '9') return true;
    if (key == '.') return rule.point && !text.contains('.');
    if (key == '-') return rule.minus && text.isEmpty();
    return false;
  }
  return true;
}

bool TPromptForm::eventFilter(QObject *watched, QEvent *event) {
  if (watched != FieldEdit || event->type() != QEvent::KeyPress) return popup_window::eventFilter(watched, event);
  // The filter judges the whole edit text, not the caret or a selection.
  const QString typed = static_cast<QKeyEvent *>(event)->text();
  QString taken;
  for (const QChar key : typed) {
    if (FieldEditKeyPress(key, FieldEdit->text() + taken)) taken += key;
  }
  if (taken == typed) return false;
  if (!taken.isEmpty()) FieldEdit->insert(taken);
  return true;
}

void TPromptForm::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    BitBtn2->click();
    return;
  }
  popup_window::keyPressEvent(event);
}

void TPromptForm::OKBtnClick() {
  if (done) return;
  if (FieldEdit->text() == QLatin1String("-")) FieldEdit->clear();
  answer_once(QStringLiteral("="), FieldEdit->text());
}

void TPromptForm::CancelBtnClick() { answer_once(QStringLiteral("~")); }

void TPromptForm::ThirdBtnClick() { answer_once(QStringLiteral("#")); }
