#include "host/windows/numfrm.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QVBoxLayout>
#include <cmath>

namespace {

constexpr int kMessageWidth = 240;
constexpr int kMessageMargin = 8;
constexpr int kKeyHeight = 40;
constexpr qreal kDisplayScale = 1.5;
constexpr int kKeypadColumns = 3;
// Digits of the amount in cents that currency mode keeps, and the least it shows ("000" is 0.00).
constexpr int kCurrencyDigits = 20;
constexpr int kCurrencyLeast = 3;
constexpr int kCents = 2;
// Currency defaults keep ten significant digits (beyond them the exponent shows).
constexpr int kPrecision = 10;
constexpr double kTooWide = 1e10;
constexpr char16_t kBackspace = 8;

const QString kNoAmount = QStringLiteral("0.00");

// The keypad from the top: 7 8 9 / 4 5 6 / 1 2 3 / C 0 and the point key.
constexpr int kKeypadDigits[] = {7, 8, 9, 4, 5, 6, 1, 2, 3};

// A currency default with two decimals; "0.00" for text that is not a
// number. Read and written with a point whatever the machine's language:
// the keypad and the answers the engine reads use a point.
QString currency_default(const QString &text) {
  QLocale locale = QLocale::c();
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  bool ok = false;
  double value = locale.toDouble(text, &ok);
  if (!ok || !std::isfinite(value)) return kNoAmount;
  if (std::fabs(value) >= kTooWide) return locale.toString(value, 'g', kPrecision);
  value = QString::number(value, 'g', kPrecision).toDouble();
  if (std::round(value * 100) == 0) value = 0;  // no "-0.00"
  return locale.toString(value, 'f', kCents);
}

// A numeric default without leading zeros and without trailing zeros after a point.
QString numeric_default(QString text) {
  while (text.startsWith('0') && !text.startsWith(QLatin1String("0."))) text.remove(0, 1);
  while (text.contains('.') && text.endsWith('0')) text.chop(1);
  if (text.endsWith('.')) text.chop(1);
  return text;
}

QPushButton *keypad_button(const QString &caption, QWidget *parent) {
  auto *button = new QPushButton(caption, parent);
  button->setFocusPolicy(Qt::NoFocus);
  button->setAutoDefault(false);
  button->setFixedHeight(kKeyHeight);
  return button;
}

}  // namespace

TNumPromptForm::TNumPromptForm(QWidget *parent) : popup_window(parent) {
  OkBtn = icon_button(QStyle::SP_DialogOkButton, "OK");
  OkBtn->setDefault(true);
  CancelBtn = icon_button(QStyle::SP_DialogCancelButton, "Cancel");
  NameLbl = heading();

  DispPanel = new QFrame(this);
  DispPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel3 = new QFrame(DispPanel);
  Panel3->setBackgroundRole(QPalette::Base);
  Panel3->setAutoFillBackground(true);
  resultLabel = new QLabel(QStringLiteral("0"), Panel3);
  QFont display = NameLbl->font();
  display.setPointSizeF(display.pointSizeF() * kDisplayScale);
  resultLabel->setFont(display);
  resultLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  resultLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  // In the display, left of the value: the display lines up with the keys.
  minuslbl = new QLabel(QStringLiteral("-"), Panel3);
  minuslbl->setFont(display);
  QSizePolicy keep_place = minuslbl->sizePolicy();
  keep_place.setRetainSizeWhenHidden(true);
  minuslbl->setSizePolicy(keep_place);
  minuslbl->hide();

  for (int digit = 0; digit < static_cast<int>(SpeedButton.size()); ++digit) {
    SpeedButton[digit] = keypad_button(QString::number(digit), this);
  }
  SpeedButtonC = keypad_button(QStringLiteral("C"), this);
  SpeedButtondot = keypad_button(QStringLiteral("."), this);
  secondbtn = new QPushButton(this);
  secondbtn->hide();
  inputLbl = new QLabel(this);
  inputLbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  set_message_width(kMessageWidth);

  auto *layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(NameLbl);
  layout->addWidget(Panel1);
  layout->addWidget(inputLbl);
  auto *inside_display = new QHBoxLayout(Panel3);
  inside_display->addWidget(minuslbl);
  inside_display->addWidget(resultLabel, 1);
  auto *display_frame = new QHBoxLayout(DispPanel);
  display_frame->setContentsMargins(0, 0, 0, 0);
  display_frame->addWidget(Panel3);
  layout->addWidget(DispPanel);
  auto *keypad = new QGridLayout;
  int place = 0;
  for (const int digit : kKeypadDigits) {
    keypad->addWidget(SpeedButton[digit], place / kKeypadColumns, place % kKeypadColumns);
    ++place;
  }
  const int last_row = place / kKeypadColumns;
  keypad->addWidget(SpeedButtonC, last_row, 0);
  keypad->addWidget(SpeedButton[0], last_row, 1);
  keypad->addWidget(SpeedButtondot, last_row, 2);
  layout->addLayout(keypad);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(OkBtn);
  buttons->addWidget(CancelBtn);
  buttons->addWidget(secondbtn);
  layout->addLayout(buttons);

  for (QPushButton *key : SpeedButton) {
    connect(key, &QPushButton::clicked, this, [this, key] { FormKeyPress(key->text().at(0)); });
  }
  connect(SpeedButtonC, &QPushButton::clicked, this, [this] { FormKeyPress('C'); });
  connect(SpeedButtondot, &QPushButton::clicked, this, &TNumPromptForm::SpeedButtondotClick);
  connect(OkBtn, &QPushButton::clicked, this, &TNumPromptForm::OkBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &TNumPromptForm::CancelBtnClick);
  connect(secondbtn, &QPushButton::clicked, this, &TNumPromptForm::secondbtnClick);
}

QString TNumPromptForm::DisplayText() const { return resultLabel->text(); }

void TNumPromptForm::SetDisplayText(const QString &text) { resultLabel->setText(text.left(kDisplayLength)); }

void TNumPromptForm::get_input(const QString &title, const QString &datatype, const QString &prompt,
                               const QString &shortprompt, const QString &token, const QString &range,
                               const QString &def, bool suppress, const QString &req_second, const QString &oktext,
                               const QString &fieldname) {
  minuskey = false;
  setWindowTitle(title);
  fieldtype = datatype;
  NameLbl->setText(fieldname);
  minuslbl->hide();
  inputLbl->setText(shortprompt);
  secondbtn->setText(req_second);
  secondbtn->setVisible(!req_second.isEmpty());
  fill_message(prompt);
  fieldtoken = token;
  fieldrange = range;
  QString shown;
  if (fieldtype.startsWith('C')) {
    shown = currency_default(def);
    minuskey = fieldtype.mid(1, 1) == QLatin1String("N");
    if (minuskey) SpeedButtondot->setText(QStringLiteral("+/-"));
    SpeedButtondot->setVisible(minuskey);
  } else {
    shown = numeric_default(def);
    SpeedButtondot->setText(QStringLiteral("."));
    SpeedButtondot->setVisible(fieldtype.mid(1, 1) != QLatin1String("I"));
  }
  SetDisplayText(shown);
  fit_message(0, kMessageMargin);
  done = false;
  OkBtn->setText(oktext.isEmpty() ? QStringLiteral("OK") : oktext);
  show_unless(suppress);
}

// Each request starts at OK, whatever button an earlier one left focused:
// the keypad's digits reach the window from there, and Enter presses OK.
void TNumPromptForm::on_show() { OkBtn->setFocus(); }

void TNumPromptForm::keyPressEvent(QKeyEvent *event) {
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    switch (event->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        OkBtn->click();
        return;
      case Qt::Key_Escape:
        CancelBtn->click();
        return;
      default:
        break;
    }
  }
  if (event->key() == Qt::Key_Backspace) {
    FormKeyPress(kBackspace);
    return;
  }
  if (event->text().isEmpty()) {
    popup_window::keyPressEvent(event);
    return;
  }
  for (const QChar key : event->text()) FormKeyPress(key);
}

void TNumPromptForm::FormKeyPress(QChar key) {
  if (key >= 'a' && key <= 'z') key = key.toUpper();
  if (fieldtype.startsWith('C')) {
    currency_key(key);
  } else {
    numeric_key(key);
  }
}

void TNumPromptForm::currency_key(QChar key) {
  QString cents = DisplayText();
  const qsizetype point = cents.indexOf('.');
  if (point >= 0) cents.remove(point, 1);
  if (key == kBackspace) {
    cents.chop(1);
  } else if (key == '-') {
    if (minuskey) minuslbl->setVisible(minuslbl->isHidden());
  } else if (key >= '0' && key <= '9') {
    if (cents.size() < kCurrencyDigits) cents += key;
  } else if (key == 'C') {
    cents = QStringLiteral("000");
    minuslbl->hide();
  }
  if (cents.size() < kCurrencyLeast) cents = QStringLiteral("00") + cents;
  if (cents.size() > kCurrencyLeast && cents.startsWith('0')) cents.remove(0, 1);
  SetDisplayText(cents.left(cents.size() - kCents) + '.' + cents.right(kCents));
  if (cents == QLatin1String("000")) minuslbl->hide();
}

void TNumPromptForm::numeric_key(QChar key) {
  QString text = DisplayText();
  if (key == kBackspace) {
    if (text.isEmpty()) return;
    text.chop(1);
    if (text.isEmpty()) text = QStringLiteral("0");
  } else if (key == '.') {
    if (text.contains('.')) return;
    text += '.';
    if (text == QLatin1String(".")) text = QStringLiteral("0.");
  } else if (key >= '0' && key <= '9') {
    if (text == QLatin1String("0")) text.clear();
    text += key;
  } else if (key == 'C') {
    text = QStringLiteral("0");
    minuslbl->hide();
  } else {
    return;
  }
  SetDisplayText(text);
}

void TNumPromptForm::SpeedButtondotClick() { FormKeyPress(minuskey ? '-' : '.'); }

void TNumPromptForm::OkBtnClick() {
  if (done) return;
  QString shown = DisplayText();
  if (shown.endsWith('.')) shown.chop(1);
  SetDisplayText(shown);
  answer_once(minuslbl->isHidden() ? QStringLiteral("=") : QStringLiteral("=-"), shown);
}

void TNumPromptForm::CancelBtnClick() { answer_once(QStringLiteral("~")); }

void TNumPromptForm::secondbtnClick() { answer_once(QStringLiteral("#")); }
