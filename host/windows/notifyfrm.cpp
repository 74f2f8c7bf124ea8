#include "host/windows/notifyfrm.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace {

constexpr int kMessageWidth = 340;
// The message panel keeps a spare line below the text.
constexpr int kSpareLines = 1;
constexpr int kMessageMargin = 12;
constexpr qint64 kMillisecondsPerSecond = 1000;
const QString kOnlyTimesOut = QStringLiteral("-");

}  // namespace

Tnotifyform::Tnotifyform(QWidget *parent) : popup_window(parent) {
  // OK is both the default and the cancel button: Enter and Esc press it.
  OkBtn = icon_button(QStyle::SP_DialogOkButton, "OK");
  OkBtn->setDefault(true);
  PromptLbl = heading();
  Timer1 = new QTimer(this);
  Timer1->setSingleShot(true);
  SecondBtn = new QPushButton(this);
  SecondBtn->hide();
  ThirdBtn = new QPushButton(this);
  ThirdBtn->hide();
  set_message_width(kMessageWidth);

  auto *layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(PromptLbl);
  layout->addWidget(Panel1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OkBtn);
  buttons->addWidget(SecondBtn);
  buttons->addWidget(ThirdBtn);
  buttons->addStretch();
  layout->addLayout(buttons);

  connect(Timer1, &QTimer::timeout, this, &Tnotifyform::Timer1Timer);
  connect(OkBtn, &QPushButton::clicked, this, &Tnotifyform::OkBtnClick);
  connect(SecondBtn, &QPushButton::clicked, this, &Tnotifyform::SecondBtnClick);
  connect(ThirdBtn, &QPushButton::clicked, this, &Tnotifyform::ThirdBtnClick);
}

void Tnotifyform::show_msg(const QString &title, const QString &, const QString &prompt, const QString &fieldname,
                           const QString &token, const QString &, const QString &def, const QString &secondfield,
                           const QString &thirdfield, const QString &oktext, bool suppress) {
  Timer1->stop();
  Timer1->setInterval(0);
  setWindowTitle(title);
  PromptLbl->setText(fieldname);
  fill_message(prompt);
  bool number = false;
  const qint64 seconds = std::max<qint64>(0, def.toLongLong(&number, 10));
  if (number && seconds > 0) {
    Timer1->setInterval(
        static_cast<int>(std::min<qint64>(seconds * kMillisecondsPerSecond, std::numeric_limits<int>::max())));
  }
  SecondBtn->setText(secondfield);
  SecondBtn->setVisible(!secondfield.isEmpty());
  ThirdBtn->setText(thirdfield);
  ThirdBtn->setVisible(!thirdfield.isEmpty());
  fieldtoken = token;
  OkBtn->setText(oktext.isEmpty() ? QStringLiteral("OK") : oktext);
  OkBtn->setVisible(Timer1->interval() == 0 || oktext != kOnlyTimesOut);
  fit_message(kSpareLines, kMessageMargin);
  show_unless(suppress);
}

void Tnotifyform::on_show() {
  if (!OkBtn->isHidden()) OkBtn->setFocus();
  if (Timer1->interval() != 0) Timer1->start();
}

void Tnotifyform::keyPressEvent(QKeyEvent *event) {
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  const int key = event->key();
  if (plain && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
    if (OkBtn->isVisible() && OkBtn->isEnabled()) OkBtn->click();
    return;
  }
  popup_window::keyPressEvent(event);
}

void Tnotifyform::hideEvent(QHideEvent *event) {
  Timer1->stop();
  popup_window::hideEvent(event);
}

void Tnotifyform::Timer1Timer() {
  Timer1->stop();
  answer(QStringLiteral("@"));
}

void Tnotifyform::OkBtnClick() {
  step_back();
  if (!fieldtoken.isEmpty()) emit formdata(answer_line(QStringLiteral("+")));
}

void Tnotifyform::SecondBtnClick() {
  if (SecondBtn->isHidden()) return;
  Timer1->stop();
  answer(QStringLiteral("~"));
}

void Tnotifyform::ThirdBtnClick() {
  if (ThirdBtn->isHidden()) return;
  Timer1->stop();
  answer(QStringLiteral("#"));
}
