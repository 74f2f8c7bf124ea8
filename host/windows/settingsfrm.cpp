#include "host/windows/settingsfrm.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "host/core/background_call.h"
#include "host/ports/fileunit.h"
#include "host/printing/printer_output.h"
#include "host/render/renderer.h"
#include "host/windows/usock.h"

namespace {

constexpr char kAnyAddress[] = "0.0.0.0";
// The page and the field of the FILE output's path, named when it is refused.
constexpr char kDocketPage[] = "Docket Printer";
constexpr char kDescriptorField[] = "Device Descriptor";
constexpr qint32 kPort12345 = 12345;
constexpr qint32 kPort54000 = 54000;
constexpr char kKeyboardScanner[] = "Keyboard";

// What number edits hold when they hold no number.
constexpr qint32 kDefaultMinLen = 5;
constexpr qint32 kDefaultCaptureTime = 30;
constexpr qint32 kDefaultPrnPort = 1;
constexpr qint32 kDefaultPrnBaud = 19200;
constexpr qint32 kDefaultPrnStop = 1;
constexpr qint32 kDefaultWebPort = 0;
constexpr qint32 kDefaultScanBaud = 9600;
constexpr qint32 kDefaultScanWord = 8;
constexpr qint32 kDefaultScanStop = 1;
constexpr qint32 kDefaultScanIntPort = 57;
constexpr qint32 kMinLenLow = 4, kMinLenHigh = 20;
constexpr qint32 kCaptureLow = 10, kCaptureHigh = 200;
constexpr qint32 kFormDelayStep = 50;
constexpr qint32 kFormDelaySteps = 10;
constexpr qint32 kTrackOff = 0, kTrackAutomatic = 1, kTrackManual = 2;
constexpr char kNoScanPort[] = "-";
constexpr qint32 kScanPorts = 10;

const QStringList kBauds = {"9600", "19200", "38400", "57600", "115200"};
const QStringList kScanBauds = {"1200", "2400", "9600", "19200", "38400", "57600", "115200"};
const QStringList kParities = {"None", "Odd", "Even"};
const QStringList kStopBits = {"1", "2"};
const QStringList kFlows = {"HW-CTS", "SW", "HW-DSR"};
const QStringList kLpts = {"LPT1", "LPT2", "LPT3"};
const QStringList kWordBits = {"7", "8"};
const QStringList kFramings = {"None", "CR", "LF", "CR LF", "Space", "Tab", "STX/ETX", "F1", "F2", "F3",
                               "F4",   "F5", "F6", "F7",    "F8",    "F9",  "F10",     "F11", "F12"};

qint32 number_or(const QString &text, qint32 fallback) {
  bool ok = false;
  const qint32 value = text.toInt(&ok, 10);
  return ok ? value : fallback;
}

// The entry whose text is the value, or none.
void select_text(QComboBox *box, qint32 value) { box->setCurrentIndex(box->findText(QString::number(value))); }

void select_position(QComboBox *box, qint32 position) {
  box->setCurrentIndex(position >= 0 && position < box->count() ? position : -1);
}

QString without_colon(QString port) {
  if (port.endsWith(':')) port.chop(1);
  return port;
}

QString quoted(const QString &text) { return '"' + text + '"'; }

QLineEdit *digits_edit(QWidget *parent, const char *name) {
  auto *edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  return edit;
}

QComboBox *list_box(QWidget *parent, const char *name, const QStringList &items) {
  auto *box = new QComboBox(parent);
  box->setObjectName(name);
  box->addItems(items);
  return box;
}

template <typename Widget, typename... Args>
Widget *named(QWidget *parent, const char *name, Args &&...args) {
  auto *widget = new Widget(std::forward<Args>(args)..., parent);
  widget->setObjectName(name);
  return widget;
}

QButtonGroup *group_of(QObject *parent, std::initializer_list<QAbstractButton *> buttons) {
  auto *group = new QButtonGroup(parent);
  for (QAbstractButton *button : buttons) group->addButton(button);
  return group;
}

void uncheck_all(QButtonGroup *group) {
  group->setExclusive(false);
  for (QAbstractButton *button : group->buttons()) button->setChecked(false);
  group->setExclusive(true);
}

}  // namespace

Tsettings::Tsettings(QWidget *parent) : QDialog(parent), queue_source_(platform::print_queues) {
  setObjectName("settings");
  setWindowTitle("Settings");
  // Its own taskbar entry, above the POS.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  build();
}

void Tsettings::build() {
  auto *layout = new QVBoxLayout(this);
  PageControl = named<QTabWidget>(this, "PageControl");
  layout->addWidget(PageControl);

  // ---- Interface
  auto *interface = named<QWidget>(PageControl, "InterfaceSheet");
  auto *interface_layout = new QVBoxLayout(interface);
  auto *network = named<QGroupBox>(interface, "NetworkBox", "Network");
  auto *network_form = new QFormLayout(network);
  POSEdit = digits_edit(network, "POSEdit");
  network_form->addRow("POS ID", POSEdit);
  BindEdit = named<QComboBox>(network, "BindEdit");
  BindEdit->setEditable(true);
  BindEdit->setInsertPolicy(QComboBox::NoInsert);
  network_form->addRow("Binding", BindEdit);
  MaskEdit = named<QLineEdit>(network, "MaskEdit");
  MaskEdit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9.]*"), MaskEdit));
  network_form->addRow("Netmask", MaskEdit);
  auto *ports = new QWidget(network);
  auto *ports_layout = new QHBoxLayout(ports);
  ports_layout->setContentsMargins(0, 0, 0, 0);
  port_12345 = named<QRadioButton>(ports, "port_12345", "12345");
  port_54000 = named<QRadioButton>(ports, "port_54000", "54000");
  // The port in use when it is neither of the two, shown so that OK keeps it.
  port_other = named<QRadioButton>(ports, "port_other");
  ports_layout->addWidget(port_12345);
  ports_layout->addWidget(port_54000);
  ports_layout->addWidget(port_other);
  ports_layout->addStretch();
  group_of(this, {port_12345, port_54000, port_other});
  network_form->addRow("Port", ports);
  interface_layout->addWidget(network);
  auto *scanning = named<QGroupBox>(interface, "ScanningBox", "Scanner");
  auto *scanning_form = new QFormLayout(scanning);
  minlenedit = digits_edit(scanning, "minlenedit");
  scanning_form->addRow(QString("Min Length (%1-%2)").arg(kMinLenLow).arg(kMinLenHigh), minlenedit);
  CaptureTimeEdit = digits_edit(scanning, "CaptureTimeEdit");
  scanning_form->addRow(QString("Capture Timeout (%1-%2)").arg(kCaptureLow).arg(kCaptureHigh), CaptureTimeEdit);
  interface_layout->addWidget(scanning);
  NumPadBox = named<QCheckBox>(interface, "NumPadBox", "Show Numeric Keypad");
  interface_layout->addWidget(NumPadBox);
  interface_layout->addStretch();
  PageControl->addTab(interface, "Interface");
  QObject::connect(BindEdit, &QComboBox::editTextChanged, this, &Tsettings::BindEditChange);

  // ---- Docket Printer
  auto *docket = DocketSheet = named<QWidget>(PageControl, "DocketSheet");
  auto *docket_layout = new QGridLayout(docket);
  auto *output = named<QGroupBox>(docket, "OutputBox", "Output");
  auto *output_layout = new QVBoxLayout(output);
  SerialBtn = named<QRadioButton>(output, "SerialBtn", "Serial");
  WinBtn = named<QRadioButton>(output, "WinBtn", "Printer");
  FileBtn = named<QRadioButton>(output, "FileBtn", "File");
  LptBtn = named<QRadioButton>(output, "LptBtn", "LPT");
  LogBtn = named<QRadioButton>(output, "LogBtn", "Log");
  Nilbtn = named<QRadioButton>(output, "Nilbtn", "Disabled");
  for (QRadioButton *button : {SerialBtn, WinBtn, FileBtn, LptBtn, LogBtn, Nilbtn}) output_layout->addWidget(button);
  output_layout->addStretch();
  output_group_ = group_of(this, {SerialBtn, WinBtn, FileBtn, LptBtn, LogBtn, Nilbtn});
  docket_layout->addWidget(output, 0, 0, 2, 1);
  auto *serial = named<QGroupBox>(docket, "SerialBox", "Serial");
  auto *serial_form = new QFormLayout(serial);
  PrnPort = digits_edit(serial, "PrnPort");
  serial_form->addRow("Port", PrnPort);
  PrnBaud = list_box(serial, "PrnBaud", kBauds);
  serial_form->addRow("Baud", PrnBaud);
  PrnParity = list_box(serial, "PrnParity", kParities);
  serial_form->addRow("Parity", PrnParity);
  PrnStop = list_box(serial, "PrnStop", kStopBits);
  serial_form->addRow("Stop Bits", PrnStop);
  FlowBox = list_box(serial, "FlowBox", kFlows);
  serial_form->addRow("Flow", FlowBox);
  docket_layout->addWidget(serial, 0, 1);
  auto *other = named<QGroupBox>(docket, "DeviceBox", "Device");
  auto *other_form = new QFormLayout(other);
  PrinterBox = named<QComboBox>(other, "PrinterBox");
  other_form->addRow("Printer", PrinterBox);
  FileNameEdit = named<QLineEdit>(other, "FileNameEdit");
  other_form->addRow(kDescriptorField, FileNameEdit);
  LptBox = list_box(other, "LptBox", kLpts);
  other_form->addRow("LPT", LptBox);
  docket_layout->addWidget(other, 1, 1);
  SuppressBox = named<QCheckBox>(docket, "SuppressBox", "Suppress Receipts");
  secondarybox = named<QCheckBox>(docket, "secondarybox", "Is Secondary Printer");
  docket_layout->addWidget(SuppressBox, 2, 0, 1, 2);
  docket_layout->addWidget(secondarybox, 3, 0, 1, 2);
  docket_layout->setRowStretch(4, 1);
  PageControl->addTab(docket, kDocketPage);

  // ---- Promo Printer
  auto *promo = named<QWidget>(PageControl, "PromoSheet");
  auto *promo_layout = new QVBoxLayout(promo);
  EnablePromoBox = named<QCheckBox>(promo, "EnablePromoBox", "Enabled");
  promo_layout->addWidget(EnablePromoBox);
  auto *promo_form = new QFormLayout;
  PromoBox = named<QComboBox>(promo, "PromoBox");
  promo_form->addRow("Printer", PromoBox);
  promo_layout->addLayout(promo_form);
  TestBtn = named<QPushButton>(promo, "TestBtn", "Test Print");
  promo_layout->addWidget(TestBtn, 0, Qt::AlignLeft);
  promo_layout->addStretch();
  PageControl->addTab(promo, "Promo Printer");
  QObject::connect(TestBtn, &QPushButton::clicked, this, &Tsettings::TestBtnClick);

  // ---- Scanner
  auto *scanner = named<QWidget>(PageControl, "ScannerSheet");
  auto *scanner_layout = new QGridLayout(scanner);
  auto *kind = named<QGroupBox>(scanner, "ScanTypeBox", "Scanner Type");
  auto *kind_layout = new QVBoxLayout(kind);
  ScanKbdBtn = named<QRadioButton>(kind, "ScanKbdBtn", "Keyboard Device Style (USB, PS/2)");
  ScanSerBtn = named<QRadioButton>(kind, "ScanSerBtn", "Serial");
  kind_layout->addWidget(ScanKbdBtn);
  kind_layout->addWidget(ScanSerBtn);
  group_of(this, {ScanKbdBtn, ScanSerBtn});
  auto *kind_form = new QFormLayout;
  FramingBox = list_box(kind, "FramingBox", kFramings);
  kind_form->addRow("Framing", FramingBox);
  QStringList delays;
  for (qint32 step = 0; step <= kFormDelaySteps; ++step) delays << QString::number(step * kFormDelayStep);
  FormDelayBox = list_box(kind, "FormDelayBox", delays);
  kind_form->addRow("Form Delay", FormDelayBox);
  kind_layout->addLayout(kind_form);
  scanner_layout->addWidget(kind, 0, 0);
  auto *scan_serial = named<QGroupBox>(scanner, "ScanSerialBox", "Serial Scanner");
  auto *scan_form = new QFormLayout(scan_serial);
  QStringList scan_ports{kNoScanPort};
  for (qint32 port = 1; port <= kScanPorts; ++port) scan_ports << QString::number(port);
  ScnPortCombo = list_box(scan_serial, "ScnPortCombo", scan_ports);
  scan_form->addRow("Port", ScnPortCombo);
  ScnBaudCombo = list_box(scan_serial, "ScnBaudCombo", kScanBauds);
  scan_form->addRow("Baud", ScnBaudCombo);
  ScnParityCombo = list_box(scan_serial, "ScnParityCombo", kParities);
  scan_form->addRow("Parity", ScnParityCombo);
  ScnWordCombo = list_box(scan_serial, "ScnWordCombo", kWordBits);
  scan_form->addRow("Data Bits", ScnWordCombo);
  ScnStopCombo = list_box(scan_serial, "ScnStopCombo", kStopBits);
  scan_form->addRow("Stop Bits", ScnStopCombo);
  ScnIntPortEdit = digits_edit(scan_serial, "ScnIntPortEdit");
  scan_form->addRow("Internal Port", ScnIntPortEdit);
  scanner_layout->addWidget(scan_serial, 0, 1, 2, 1);
  auto *tracking = named<QGroupBox>(scanner, "TrackBox", "Active Window Detection");
  auto *tracking_layout = new QVBoxLayout(tracking);
  DisPOSTrackBtn = named<QRadioButton>(tracking, "DisPOSTrackBtn", "Disabled");
  AutoPOStrackbtn = named<QRadioButton>(tracking, "AutoPOStrackbtn", "Automatic");
  ManualPOSTrackBtn = named<QRadioButton>(tracking, "ManualPOSTrackBtn", "Manual");
  for (QRadioButton *button : {DisPOSTrackBtn, AutoPOStrackbtn, ManualPOSTrackBtn}) tracking_layout->addWidget(button);
  group_of(this, {DisPOSTrackBtn, AutoPOStrackbtn, ManualPOSTrackBtn});
  POSTitleBox = named<QComboBox>(tracking, "POSTitleBox");
  POSTitleBox->setEditable(true);
  POSTitleBox->setInsertPolicy(QComboBox::NoInsert);
  POSTitleBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  POSTitleBox->setMinimumContentsLength(16);
  tracking_layout->addWidget(POSTitleBox);
  scanner_layout->addWidget(tracking, 1, 0);
  scanner_layout->setRowStretch(2, 1);
  PageControl->addTab(scanner, "Scanner");

  // ---- Advanced
  auto *advanced = named<QWidget>(PageControl, "AdvancedSheet");
  auto *advanced_layout = new QGridLayout(advanced);
  auto *devices = named<QGroupBox>(advanced, "DevicesBox", "Devices");
  auto *devices_layout = new QGridLayout(devices);
  SlaveLocCombo = list_box(devices, "SlaveLocCombo", {"Integrated", "Remote"});
  devices_layout->addWidget(new QLabel("Slave", devices), 0, 0);
  devices_layout->addWidget(SlaveLocCombo, 0, 1);
  PortnameEdit = named<QLineEdit>(devices, "PortnameEdit");
  InputBox = named<QCheckBox>(devices, "InputBox", "Enable");
  devices_layout->addWidget(new QLabel("Input Device Name", devices), 1, 0);
  devices_layout->addWidget(PortnameEdit, 1, 1);
  devices_layout->addWidget(InputBox, 1, 2);
  Auxnameedit = named<QLineEdit>(devices, "Auxnameedit");
  AuxEnableBox = named<QCheckBox>(devices, "AuxEnableBox", "Enable");
  devices_layout->addWidget(new QLabel("Alt Input Device", devices), 2, 0);
  devices_layout->addWidget(Auxnameedit, 2, 1);
  devices_layout->addWidget(AuxEnableBox, 2, 2);
  WebPortEdit = digits_edit(devices, "WebPortEdit");
  devices_layout->addWidget(new QLabel("SC Web Port", devices), 3, 0);
  devices_layout->addWidget(WebPortEdit, 3, 1);
  UpgradeCombo = list_box(devices, "UpgradeCombo", {"Auto", "Manual", "Disable"});
  devices_layout->addWidget(new QLabel("Upgrades", devices), 4, 0);
  devices_layout->addWidget(UpgradeCombo, 4, 1);
  advanced_layout->addWidget(devices, 0, 0, 1, 2);
  auto *lpt = named<QGroupBox>(advanced, "LptDataBox", "Lpt Printer Data");
  auto *lpt_layout = new QVBoxLayout(lpt);
  WriteOnlyBtn = named<QRadioButton>(lpt, "WriteOnlyBtn", "Write Only");
  ReadWriteBtn = named<QRadioButton>(lpt, "ReadWriteBtn", "Read/Write");
  lpt_layout->addWidget(WriteOnlyBtn);
  lpt_layout->addWidget(ReadWriteBtn);
  group_of(this, {WriteOnlyBtn, ReadWriteBtn});
  advanced_layout->addWidget(lpt, 1, 0);
  auto *keys = named<QGroupBox>(advanced, "KeysBox", "Keys");
  auto *keys_layout = new QGridLayout(keys);
  HotKeyBox = named<QCheckBox>(keys, "HotKeyBox", "Enable");
  keys_layout->addWidget(new QLabel("Hot Key", keys), 0, 0);
  keys_layout->addWidget(HotKeyBox, 0, 1);
  SpeedCombo = list_box(keys, "SpeedCombo", {"Fast", "Slow"});
  keys_layout->addWidget(new QLabel("Key Speed", keys), 1, 0);
  keys_layout->addWidget(SpeedCombo, 1, 1);
  LogInputBox = named<QCheckBox>(keys, "LogInputBox", "Enable");
  keys_layout->addWidget(new QLabel("Log Input", keys), 2, 0);
  keys_layout->addWidget(LogInputBox, 2, 1);
  advanced_layout->addWidget(keys, 1, 1);
  ScanBox = named<QCheckBox>(advanced, "ScanBox", "Show scan data in console");
  FocusBox = named<QCheckBox>(advanced, "FocusBox", "Focus Tracking");
  Extendedkeysbox = named<QCheckBox>(advanced, "Extendedkeysbox", "Extended Keys");
  advanced_layout->addWidget(ScanBox, 2, 0, 1, 2);
  advanced_layout->addWidget(FocusBox, 3, 0);
  advanced_layout->addWidget(Extendedkeysbox, 3, 1);
  advanced_layout->setRowStretch(4, 1);
  PageControl->addTab(advanced, "Advanced");

  // ---- Configuration (kept out of sight)
  ConfigSheet = named<QWidget>(PageControl, "ConfigSheet");
  auto *config_layout = new QVBoxLayout(ConfigSheet);
  AsstBtn = named<QPushButton>(ConfigSheet, "AsstBtn", "Start Assistant");
  config_layout->addWidget(AsstBtn, 0, Qt::AlignLeft);
  config_layout->addStretch();
  PageControl->setTabVisible(PageControl->addTab(ConfigSheet, "Configuration"), false);
  QObject::connect(AsstBtn, &QPushButton::clicked, this, &Tsettings::AsstBtnClick);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  OkBtn = named<QPushButton>(this, "OkBtn", "OK");
  OkBtn->setDefault(true);
  CancelBtn = named<QPushButton>(this, "CancelBtn", "Cancel");
  buttons->addWidget(OkBtn);
  buttons->addWidget(CancelBtn);
  layout->addLayout(buttons);
  QObject::connect(OkBtn, &QPushButton::clicked, this, &Tsettings::OkBtnClick);
  QObject::connect(CancelBtn, &QPushButton::clicked, this, &Tsettings::CancelBtnClick);
}

void Tsettings::fill(const host_settings &settings, const QStringList &pos_titles) {
  POSEdit->setText(settings.POS_Id);
  BindEdit->clear();
  BindEdit->addItems(local_ipv4_addresses() << kAnyAddress);
  BindEdit->setEditText(settings.binding);
  MaskEdit->setText(settings.netmask);
  other_port_ = settings.POS_port;
  port_other->setText(QString::number(other_port_));
  port_other->setVisible(other_port_ != kPort12345 && other_port_ != kPort54000);
  (other_port_ == kPort12345 ? port_12345 : other_port_ == kPort54000 ? port_54000 : port_other)->setChecked(true);
  minlenedit->setText(QString::number(settings.kbd_min_len));
  CaptureTimeEdit->setText(QString::number(settings.capture_time));
  NumPadBox->setChecked(settings.show_numericpad);

  uncheck_all(output_group_);
  const std::pair<const char *, QRadioButton *> outputs[] = {{kOutSerial, SerialBtn}, {kOutWinPrn, WinBtn},
                                                             {kOutFile, FileBtn},     {kOutLpt, LptBtn},
                                                             {kOutLog, LogBtn},       {kOutNil, Nilbtn}};
  for (const auto &[name, button] : outputs) {
    if (settings.outputprn == name) button->setChecked(true);
  }
  PrnPort->setText(QString::number(settings.PRNOutputPort));
  select_text(PrnBaud, settings.PRNOutputBaud);
  select_position(PrnParity, settings.PRNOutputParity);
  select_position(PrnStop, settings.PRNOutputStop - 1);
  select_position(FlowBox, settings.PRNFlow);
  FileNameEdit->setText(settings.FilePrn);
  select_position(LptBox, settings.Lptnum - 1);
  SuppressBox->setChecked(settings.suppress);
  secondarybox->setChecked(settings.secondary == 1);

  EnablePromoBox->setChecked(settings.promo_enabled);
  list_printers(settings.WinPrn, settings.PromoPrn);

  select_position(FramingBox, settings.scanframing);
  (settings.scantype == kSerialScanner ? ScanSerBtn : ScanKbdBtn)->setChecked(true);
  FormDelayBox->setCurrentIndex(std::clamp(settings.kbdformdelay / kFormDelayStep, 0, kFormDelaySteps));
  ScnPortCombo->setCurrentIndex(0);
  if (settings.scanport > 0 && settings.scanport <= kScanPorts) ScnPortCombo->setCurrentIndex(settings.scanport);
  select_text(ScnBaudCombo, settings.scanbaud);
  select_position(ScnParityCombo, settings.ScanParity);
  select_text(ScnWordCombo, settings.scanWord);
  select_text(ScnStopCombo, settings.scanStop);
  ScnIntPortEdit->setText(QString::number(settings.scanIntPort));
  setpostitletrack(settings.postitletrack);
  POSTitleBox->clear();
  POSTitleBox->addItems(pos_titles);
  POSTitleBox->setEditText(settings.postitle);

  SlaveLocCombo->setCurrentIndex(settings.slave_local ? 0 : 1);
  PortnameEdit->setText(settings.InputDevice);
  InputBox->setChecked(settings.InputEnabled);
  Auxnameedit->setText(settings.AuxInputDevice);
  AuxEnableBox->setChecked(settings.AuxInputEnabled);
  (settings.outputuni ? WriteOnlyBtn : ReadWriteBtn)->setChecked(true);
  HotKeyBox->setChecked(settings.hot_key);
  SpeedCombo->setCurrentIndex(settings.slow_keys ? 1 : 0);
  ScanBox->setChecked(settings.show_scans);
  select_position(UpgradeCombo, settings.upgradepolicy);
  LogInputBox->setChecked(settings.LogInput);
  WebPortEdit->setText(QString::number(settings.scweb_port));
  FocusBox->setChecked(settings.track_focus);
  Extendedkeysbox->setChecked(settings.extended_keys);
  shown_ = settings;
  read_controls(shown_);
}

void Tsettings::list_printers(const QString &winprn, const QString &promo) {
  // Until the print system answers the stored names stand alone, so that an
  // OK given before then keeps them.
  for (const auto &[box, name] : {std::pair{PrinterBox, winprn}, std::pair{PromoBox, promo}}) {
    box->clear();
    if (!name.isEmpty()) box->addItem(name);
    box->setCurrentIndex(name.isEmpty() ? -1 : 0);
  }
  printers_listed_ = false;
  const int listing = ++listing_;
  run_in_background(this, queue_source_, [this, listing](std::vector<platform::print_queue> queues) {
    if (listing == listing_) printers_arrived(std::move(queues));
  });
}

void Tsettings::printers_arrived(std::vector<platform::print_queue> queues) {
  queues_ = std::move(queues);
  QStringList names;
  for (const platform::print_queue &queue : queues_) names << QString::fromStdString(queue.name);
  for (const auto &[box, shown] : {std::pair{PrinterBox, &shown_.WinPrn}, std::pair{PromoBox, &shown_.PromoPrn}}) {
    const QString chosen = box->currentText();
    box->clear();
    box->addItems(names);
    box->setCurrentIndex(chosen.isEmpty() ? -1 : box->findText(chosen, Qt::MatchFixedString));
    // A name the operator left alone is not changed by the list: the
    // printer shown now is the one filled in.
    if (chosen == *shown) *shown = box->currentText();
  }
  printers_listed_ = true;
}

QStringList Tsettings::take(host_settings &settings) {
  read_controls(settings);
  return give_up_shared_ports(settings);
}

QStringList Tsettings::take_changes(host_settings &settings) {
  host_settings taken = settings;
  read_controls(taken);
  apply_changes(settings, shown_, taken);
  return give_up_shared_ports(settings);
}

void Tsettings::read_controls(host_settings &settings) const {
  settings.POS_Id = POSEdit->text();
  settings.binding = BindEdit->currentText();
  settings.netmask = MaskEdit->text();
  settings.POS_port = port_12345->isChecked() ? kPort12345 : port_54000->isChecked() ? kPort54000 : other_port_;
  settings.kbd_min_len = std::clamp(number_or(minlenedit->text(), kDefaultMinLen), kMinLenLow, kMinLenHigh);
  settings.capture_time =
      std::clamp(number_or(CaptureTimeEdit->text(), kDefaultCaptureTime), kCaptureLow, kCaptureHigh);
  settings.show_numericpad = NumPadBox->isChecked();

  const std::pair<QRadioButton *, const char *> outputs[] = {{SerialBtn, kOutSerial}, {LogBtn, kOutLog},
                                                             {WinBtn, kOutWinPrn},    {Nilbtn, kOutNil},
                                                             {LptBtn, kOutLpt},       {FileBtn, kOutFile}};
  for (const auto &[button, name] : outputs) {
    if (button->isChecked()) {
      settings.outputprn = name;
      break;
    }
  }
  settings.PRNOutputPort = number_or(PrnPort->text(), kDefaultPrnPort);
  settings.PRNOutputBaud = number_or(PrnBaud->currentText(), kDefaultPrnBaud);
  settings.PRNOutputParity = std::max(PrnParity->currentIndex(), 0);
  settings.PRNOutputStop = number_or(PrnStop->currentText(), kDefaultPrnStop);
  settings.PRNFlow = std::max(FlowBox->currentIndex(), 0);
  settings.WinPrn = PrinterBox->currentText();
  settings.FilePrn = FileNameEdit->text();
  settings.Lptnum = std::max(LptBox->currentIndex(), 0) + 1;
  settings.suppress = SuppressBox->isChecked();
  settings.secondary = secondarybox->isChecked() ? 1 : 0;

  settings.promo_enabled = EnablePromoBox->isChecked();
  settings.PromoPrn = PromoBox->currentText();

  settings.scanframing = std::max(FramingBox->currentIndex(), 0);
  settings.scantype = ScanSerBtn->isChecked() ? kSerialScanner : kKeyboardScanner;
  settings.kbdformdelay = std::max(FormDelayBox->currentIndex(), 0) * kFormDelayStep;
  settings.scanport = ScnPortCombo->currentText() == kNoScanPort ? 0 : number_or(ScnPortCombo->currentText(), 0);
  settings.scanbaud = number_or(ScnBaudCombo->currentText(), kDefaultScanBaud);
  settings.ScanParity = std::max(ScnParityCombo->currentIndex(), 0);
  settings.scanWord = number_or(ScnWordCombo->currentText(), kDefaultScanWord);
  settings.scanStop = number_or(ScnStopCombo->currentText(), kDefaultScanStop);
  // Like every other number edit it falls back to its default, rather than
  // ending the take-back half-way with only part of the values taken.
  settings.scanIntPort = number_or(ScnIntPortEdit->text(), kDefaultScanIntPort);
  settings.postitletrack = getpostitletrack();
  settings.postitle = POSTitleBox->currentText();

  settings.slave_local = SlaveLocCombo->currentIndex() == 0;
  settings.InputDevice = PortnameEdit->text();
  settings.InputEnabled = InputBox->isChecked();
  settings.AuxInputDevice = Auxnameedit->text();
  settings.AuxInputEnabled = AuxEnableBox->isChecked();
  settings.outputuni = WriteOnlyBtn->isChecked();
  settings.hot_key = HotKeyBox->isChecked();
  settings.slow_keys = SpeedCombo->currentIndex() == 1;
  settings.show_scans = ScanBox->isChecked();
  settings.upgradepolicy = static_cast<quint8>(std::max(UpgradeCombo->currentIndex(), 0));
  settings.LogInput = LogInputBox->isChecked();
  settings.scweb_port = number_or(WebPortEdit->text(), kDefaultWebPort);
  settings.track_focus = FocusBox->isChecked();
  settings.extended_keys = Extendedkeysbox->isChecked();
  // Numbers the next start would not take back fall back as loading does.
  keep_in_range(settings);
}

QStringList Tsettings::give_up_shared_ports(host_settings &settings) const {
  // A printer on the POS's own port would print into the POS.
  QStringList messages;
  if (settings.outputprn == kOutWinPrn && on_pos_port(settings.WinPrn)) {
    messages << "Output printer " + quoted(settings.WinPrn) + " is allocated to input port " + port_of(settings.WinPrn) +
                    ".\rOutput has been disabled.";
    settings.outputprn = kOutNil;
  }
  if (on_pos_port(settings.PromoPrn)) {
    messages << "Promo printer " + quoted(settings.PromoPrn) + " is allocated to input port " +
                    port_of(settings.PromoPrn) + ".\rOutput has been disabled.";
    settings.PromoPrn.clear();
  }
  if (settings.outputprn == kOutLpt && !settings.outputuni) {
    // A queue on the LPT port reads its replies: the host can only write.
    const std::string device = "parallel:" + lpt_device(settings, settings.Lptnum);
    QString holder;
    for (const platform::print_queue &queue : queues_) {
      if (queue.device == device) holder = QString::fromStdString(queue.name);
    }
    if (!holder.isEmpty()) {
      messages << "Printer " + quoted(holder) + " is allocated to LPT" + QString::number(settings.Lptnum) +
                      ", so read/write access is not available.\rWrite only access has been selected.\r"
                      "NB: OPOS systems will require read/write access to be available.";
      settings.outputuni = true;
    }
  }
  return messages;
}

QString Tsettings::port_of(const QString &printer) const {
  for (const platform::print_queue &queue : queues_) {
    if (QString::fromStdString(queue.name).compare(printer, Qt::CaseInsensitive) == 0) {
      return QString::fromStdString(queue.device);
    }
  }
  return {};
}

bool Tsettings::on_pos_port(const QString &printer) const {
  if (printer.isEmpty() || !pos_port_name_) return false;
  const QString pos_port = pos_port_name_();
  const QString port = without_colon(port_of(printer));
  return !pos_port.isEmpty() && port.compare(pos_port, Qt::CaseInsensitive) == 0;
}

void Tsettings::show_message(const QString &text, message_style style) {
  if (present_) {
    present_(text, style);
    return;
  }
  // Lines break at the carriage returns the texts carry.
  QString shown = text;
  shown.replace('\r', '\n');
  if (style == message_style::confirmation) {
    QMessageBox::question(this, QString(), shown, QMessageBox::StandardButtons(QMessageBox::Ok));
  } else {
    QMessageBox::information(this, QString(), shown);
  }
}

void Tsettings::setpostitletrack(qint32 mode) {
  DisPOSTrackBtn->setChecked(true);
  if (mode == kTrackAutomatic) AutoPOStrackbtn->setChecked(true);
  if (mode == kTrackManual) ManualPOSTrackBtn->setChecked(true);
}

qint32 Tsettings::getpostitletrack() const {
  if (AutoPOStrackbtn->isChecked()) return kTrackAutomatic;
  if (ManualPOSTrackBtn->isChecked()) return kTrackManual;
  return kTrackOff;
}

bool Tsettings::validate() {
  QString problem;
  QString why;
  // The path is checked as the printer's port object will open it.
  if (FileBtn->isChecked() && !port_open_mode(FileNameEdit->text(), why)) {
    problem = QString("%1\r%2 page, %3 \"%4\" cannot be used: %5")
                  .arg(kInvalidDescriptor, kDocketPage, kDescriptorField, FileNameEdit->text(), why);
  } else if (WinBtn->isChecked() && PrinterBox->currentIndex() < 0) {
    problem = kInvalidPrinter;
  }
  if (problem.isEmpty()) return true;
  show_message(problem, message_style::plain);
  PageControl->setCurrentWidget(DocketSheet);
  return false;
}

void Tsettings::OkBtnClick() {
  if (validate()) accept();
}

void Tsettings::AsstBtnClick() {
  if (!validate()) return;
  accept();
  emit assistant_requested();
}

void Tsettings::CancelBtnClick() { reject(); }

void Tsettings::reject() {
  // The test print may have pointed the renderer at another printer.
  if (renderer_ != nullptr) renderer_->setprinter(promoprnname);
  QDialog::reject();
}

void Tsettings::FormShow() {
  PageControl->setCurrentIndex(0);
  promoprnname = renderer_ != nullptr ? renderer_->getprinter() : QString();
}

void Tsettings::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void Tsettings::TestBtnClick() {
  if (renderer_ == nullptr) return;
  renderer_->setprinter(PromoBox->currentText());
  renderer_->render_text(QString(kTestPageJob));
  renderer_->render_text(QString(kTestBarcodeJob));
}

void Tsettings::BindEditChange() { MaskEdit->setText(get_subnet_mask(BindEdit->currentText())); }
