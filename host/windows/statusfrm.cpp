#include "host/windows/statusfrm.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "host/platform/process.h"
#include "host/ports/pos_port.h"
#include "host/windows/title_bar.h"

namespace {

constexpr int kListLines = 8;
constexpr int kDefaultWidth = 440;
constexpr int kValueSpacing = 16;
// The engine's printer name when its configuration names none.
constexpr char kNoPrinterName[] = "?";

void set_colour(QLabel *label, Qt::GlobalColor colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

}  // namespace

TStatusForm::TStatusForm(QWidget *parent) : QWidget(parent) {
  setWindowTitle("Tavoly System Status");
  auto *layout = new QVBoxLayout(this);

  TopPanel = new QWidget(this);
  TopPanel->setObjectName("TopPanel");
  auto *grid = new QGridLayout(TopPanel);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setColumnStretch(1, 1);
  IntVer = add_row("Nimbrel Software Version", "IntVer");
  SlaveVer = add_row("Slave Software Version", "SlaveVer");
  CfgVer = add_row("Slave Config", "CfgVer");
  MacLabel = add_row("Slave MAC", "MacLabel");
  IPLabel = add_row("Slave IP", "IPLabel");
  inputlbl = add_row("Tavoly Input Port", "inputlbl");
  AuxLbl = add_row("Aux Input Port", "AuxLbl");
  memlabel = add_row("Memory", "memlabel");
  PrnStatusLbl = add_row("Printer Connection", "PrnStatusLbl");
  // The printer output and the printer's name follow its state on its row.
  Printlbl = add_beside("Printlbl");
  PrnNameLbl = add_beside("PrnNameLbl");
  PosStatusLbl = add_row("POS Connection", "PosStatusLbl");
  AuxStatusLbl = add_row("AUX Connection", "AuxStatusLbl");
  ScanStatusLbl = add_row("Scan Connection", "ScanStatusLbl");
  StatusLbl = add_row("Network Status", "StatusLbl");
  layout->addWidget(TopPanel);

  NetList_ = new QPlainTextEdit(this);
  NetList_->setObjectName("NetList");
  NetList_->setReadOnly(true);
  QPalette red = NetList_->palette();
  red.setColor(QPalette::Base, Qt::red);
  red.setColor(QPalette::Text, Qt::white);
  NetList_->setPalette(red);
  const QFontMetrics metrics(NetList_->font());
  NetList_->setFixedHeight(metrics.lineSpacing() * kListLines + 2 * NetList_->frameWidth() + 8);
  NetList_->hide();
  layout->addWidget(NetList_);

  BottomPanel = new QWidget(this);
  BottomPanel->setObjectName("BottomPanel");
  auto *bottom = new QHBoxLayout(BottomPanel);
  bottom->setContentsMargins(0, 0, 0, 0);
  POSId_ = new QLabel(BottomPanel);
  POSId_->setObjectName("POSId");
  bottom->addWidget(POSId_);
  bottom->addStretch();
  Button1_ = new QPushButton("Close", BottomPanel);
  Button1_->setObjectName("Button1");
  QObject::connect(Button1_, &QPushButton::clicked, this, &QWidget::close);
  bottom->addWidget(Button1_);
  layout->addWidget(BottomPanel);

  Refreshtimer_.setInterval(kRefreshMs);
  QObject::connect(&Refreshtimer_, &QTimer::timeout, this, &TStatusForm::refresh);
  resize(kDefaultWidth, height());
  fit_height();
}

QLabel *TStatusForm::add_row(const char *caption, const char *name) {
  auto *grid = static_cast<QGridLayout *>(TopPanel->layout());
  const int row = grid->rowCount();
  grid->addWidget(new QLabel(caption, TopPanel), row, 0);
  last_row_ = new QHBoxLayout;
  last_row_->setSpacing(kValueSpacing);
  last_row_->addStretch();
  grid->addLayout(last_row_, row, 1);
  return add_beside(name);
}

QLabel *TStatusForm::add_beside(const char *name) {
  auto *value = new QLabel(TopPanel);
  value->setObjectName(name);
  last_row_->insertWidget(last_row_->count() - 1, value);
  return value;
}

void TStatusForm::set_connection(QLabel *label, bool enabled, bool up) {
  if (!enabled) {
    label->setText("Disabled");
  } else {
    label->setText(up ? "Ok" : "Error");
  }
  set_colour(label, enabled && !up ? Qt::red : Qt::black);
}

QString TStatusForm::getPOSportname(const QString &inputdev) const {
  return ::getPOSportname(inputdev, platform::serial_device_map::read(sources_.serial_map));
}

void TStatusForm::refresh() {
  IntVer->setText(sources_.host_version);
  QStringList errors;
  for (QLabel *label : {SlaveVer, CfgVer, MacLabel, IPLabel}) label->setText(kNoValue);
  StatusLbl->setText("Ok");
  const TStatusManager *status = sources_.status;
  if (status == nullptr) {
    NetList_->clear();
    fit_height();
    return;
  }

  if (status->count() > 1) {
    StatusLbl->setText("Error");
    errors << "SLAVE CONFLICT ERROR" << "Multiple slaves are configured with the same POS number.";
    status->enumerate_slaves([&](const QString &mac, const QString &ip, const QString &, const QString &, int) {
      errors << "  Slave " + mac + " @ " + ip;
    });
    // What the operator can do, and what the shop meets meanwhile.
    errors << "Receipts go straight to the printer, past the engines, until one alone answers."
           << "To fix: give each engine but one another POS number, or switch it off.";
  } else if (status->count() == 1) {
    status->enumerate_slaves([&](const QString &mac, const QString &ip, const QString &ver, const QString &config_id,
                                 int) {
      MacLabel->setText(mac);
      IPLabel->setText(ip);
      SlaveVer->setText(ver);
      CfgVer->setText(config_id);
    });
  } else if (!status->if_enabled()) {
    StatusLbl->setText("Disabled");
  } else {
    StatusLbl->setText("Offline");
    errors << "OFFLINE ERROR" << "No slave is currently responding";
  }
  if (!status->sc()) {
    StatusLbl->setText("Offline");
    errors << "Site Controller Comms Down";
  }
  ScanStatusLbl->setText(status->scan() ? "Ok" : "Error");
  set_colour(ScanStatusLbl, status->scan() ? Qt::black : Qt::red);
  if (status->pos_conflict()) {
    StatusLbl->setText("Error");
    errors << "POS CONFLICT ERROR" << "Multiple POS are configured for the same POS number"
           << "POS names: " + status->pos_names();
  }
  NetList_->setPlainText(errors.join('\n'));

  set_connection(PrnStatusLbl, status->prn_enabled, status->prn());
  set_connection(PosStatusLbl, status->pos_enabled, status->pos());
  set_connection(AuxStatusLbl, status->aux_enabled, status->aux());

  // The device map is read once for both ports.
  const platform::serial_device_map map = platform::serial_device_map::read(sources_.serial_map);
  inputlbl->setText(status->pos_enabled ? ::getPOSportname(status->posinputdev, map) : QString(kNoValue));
  AuxLbl->setText(status->aux_enabled ? ::getPOSportname(status->auxinputdev, map) : QString(kNoValue));
  Printlbl->setText(status->outputprn);
  const QString printer = sources_.printer_name ? sources_.printer_name() : QString();
  PrnNameLbl->setText(printer == kNoPrinterName ? QString() : printer);
  memlabel->setText(QString::number(platform::resident_bytes() / 1024) + "k");
  fit_height();
}

// The error list shows only when it holds lines; the window's height follows.
void TStatusForm::fit_height() {
  NetList_->setVisible(!NetList_->toPlainText().isEmpty());
  layout()->activate();
  setFixedHeight(layout()->totalSizeHint().height());
}

void TStatusForm::showEvent(QShowEvent *event) {
  widen_for_title(*this);
  Refreshtimer_.start();
  refresh();
  QWidget::showEvent(event);
}

void TStatusForm::hideEvent(QHideEvent *event) {
  Refreshtimer_.stop();
  QWidget::hideEvent(event);
}
