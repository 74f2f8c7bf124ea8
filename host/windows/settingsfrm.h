// The settings dialog: every setting the operator may change, on five pages
// (and a hidden "Configuration" page that starts the assistant). Filling
// and taking back are plain calls that tests drive without showing it; the
// main window shows it modally and applies what it takes back. The print
// system's queues are asked off the GUI thread and listed when they come.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTabWidget>
#include <functional>
#include <vector>

#include "host/platform/raw_printer.h"
#include "host/core/settings.h"

class Trenderer;

class Tsettings : public QDialog {
  Q_OBJECT

 public:
  // How a message is put to the operator: a plain notice, or a box of the
  // confirmation kind with an OK button.
  enum class message_style { plain, confirmation };
  using message_presenter = std::function<void(const QString &text, message_style style)>;
  using queue_source = std::function<std::vector<platform::print_queue>()>;

  static constexpr char kInvalidDescriptor[] = "Invalid device descriptor";
  static constexpr char kInvalidPrinter[] = "Invalid printer selection";
  // The test print: a page opened by the first job and printed by the second.
  static constexpr char kTestPageJob[] =
      "{@START_PORTRAIT=1000,1000}Test{@C=RED} Page{@MOVE=100,100}{@IMAGE=TAVOLY_TEST_LOGO}";
  static constexpr char kTestBarcodeJob[] = "{@MOVE=0,0}{@BC=1234567890128,EAN,150}{@PRINT}";

  explicit Tsettings(QWidget *parent = nullptr);

  // The renderer the test print goes to and Cancel gives its printer back.
  void set_renderer(Trenderer *renderer) { renderer_ = renderer; }
  // The POS port's name, which no output printer may share.
  void set_pos_port_name(std::function<QString()> name) { pos_port_name_ = std::move(name); }
  // A message box unless a test sets another.
  void set_message_presenter(message_presenter present) { present_ = std::move(present); }
  // The print system's queues; asked on a thread of its own.
  void set_queue_source(queue_source source) { queue_source_ = std::move(source); }

  // Every control from the settings; "pos_titles" are the POS window titles
  // seen lately. The printer lists are filled when the print system answers.
  void fill(const host_settings &settings, const QStringList &pos_titles);
  // The controls' values back into "settings", then a printer that shares
  // the POS port (or a read/write LPT port) is given up. Returns the
  // messages that say so, in order, for the operator.
  QStringList take(host_settings &settings);
  // As take(), but only the settings whose controls the operator changed
  // since fill() come back: the others keep their values in "settings",
  // also where a control cannot show them (a baud rate not listed, a
  // printer the print system does not list).
  QStringList take_changes(host_settings &settings);
  void show_message(const QString &text, message_style style);

  // POS window tracking: 0 off, 1 automatic, 2 manual.
  void setpostitletrack(qint32 mode);
  qint32 getpostitletrack() const;

  void OkBtnClick();
  void CancelBtnClick();
  void FormShow();
  void TestBtnClick();
  void AsstBtnClick();
  void BindEditChange();

  // The print system has answered since the last fill.
  bool printers_listed() const { return printers_listed_; }
  QTabWidget &pages() { return *PageControl; }

 signals:
  // OK through the "Start Assistant" button.
  void assistant_requested();

 protected:
  void showEvent(QShowEvent *event) override;
  // Every way of leaving without OK.
  void reject() override;

 private:
  void build();
  bool validate();
  // Every control's value into "settings", numbers limited as loading does.
  void read_controls(host_settings &settings) const;
  // Printers on the POS port given up; the messages that say so.
  QStringList give_up_shared_ports(host_settings &settings) const;
  void list_printers(const QString &winprn, const QString &promo);
  void printers_arrived(std::vector<platform::print_queue> queues);
  // The device of a queue by name, ignoring case; empty when not listed.
  QString port_of(const QString &printer) const;
  bool on_pos_port(const QString &printer) const;

  Trenderer *renderer_ = nullptr;
  std::function<QString()> pos_port_name_;
  message_presenter present_;
  queue_source queue_source_;
  std::vector<platform::print_queue> queues_;
  bool printers_listed_ = false;
  int listing_ = 0;
  // The renderer's printer when the dialog was shown.
  QString promoprnname;
  // What the controls gave back as fill() left them (and as the print
  // system's list then showed the printers): the operator's changes are
  // the differences from it.
  host_settings shown_;

  QTabWidget *PageControl = nullptr;
  QWidget *DocketSheet = nullptr;
  QWidget *ConfigSheet = nullptr;

  // Interface
  QLineEdit *POSEdit = nullptr;
  QComboBox *BindEdit = nullptr;
  QLineEdit *MaskEdit = nullptr;
  QRadioButton *port_12345 = nullptr;
  QRadioButton *port_54000 = nullptr;
  QRadioButton *port_other = nullptr;
  qint32 other_port_ = 0;  // the port filled in, shown by port_other
  QLineEdit *minlenedit = nullptr;
  QLineEdit *CaptureTimeEdit = nullptr;
  QCheckBox *NumPadBox = nullptr;
  // Docket Printer
  QRadioButton *SerialBtn = nullptr;
  QRadioButton *WinBtn = nullptr;
  QRadioButton *FileBtn = nullptr;
  QRadioButton *LptBtn = nullptr;
  QRadioButton *LogBtn = nullptr;
  QRadioButton *Nilbtn = nullptr;
  QButtonGroup *output_group_ = nullptr;
  QLineEdit *PrnPort = nullptr;
  QComboBox *PrnBaud = nullptr;
  QComboBox *PrnParity = nullptr;
  QComboBox *PrnStop = nullptr;
  QComboBox *FlowBox = nullptr;
  QComboBox *PrinterBox = nullptr;
  QLineEdit *FileNameEdit = nullptr;
  QComboBox *LptBox = nullptr;
  QCheckBox *SuppressBox = nullptr;
  QCheckBox *secondarybox = nullptr;
  // Promo Printer
  QCheckBox *EnablePromoBox = nullptr;
  QComboBox *PromoBox = nullptr;
  QPushButton *TestBtn = nullptr;
  // Scanner
  QComboBox *FramingBox = nullptr;
  QRadioButton *ScanKbdBtn = nullptr;
  QRadioButton *ScanSerBtn = nullptr;
  QComboBox *FormDelayBox = nullptr;
  QComboBox *ScnPortCombo = nullptr;
  QComboBox *ScnBaudCombo = nullptr;
  QComboBox *ScnParityCombo = nullptr;
  QComboBox *ScnWordCombo = nullptr;
  QComboBox *ScnStopCombo = nullptr;
  QLineEdit *ScnIntPortEdit = nullptr;
  QRadioButton *DisPOSTrackBtn = nullptr;
  QRadioButton *AutoPOStrackbtn = nullptr;
  QRadioButton *ManualPOSTrackBtn = nullptr;
  QComboBox *POSTitleBox = nullptr;
  // Advanced
  QComboBox *SlaveLocCombo = nullptr;
  QLineEdit *PortnameEdit = nullptr;
  QCheckBox *InputBox = nullptr;
  QLineEdit *Auxnameedit = nullptr;
  QCheckBox *AuxEnableBox = nullptr;
  QRadioButton *WriteOnlyBtn = nullptr;
  QRadioButton *ReadWriteBtn = nullptr;
  QCheckBox *HotKeyBox = nullptr;
  QComboBox *SpeedCombo = nullptr;
  QCheckBox *ScanBox = nullptr;
  QComboBox *UpgradeCombo = nullptr;
  QCheckBox *LogInputBox = nullptr;
  QLineEdit *WebPortEdit = nullptr;
  QCheckBox *FocusBox = nullptr;
  QCheckBox *Extendedkeysbox = nullptr;
  // Configuration
  QPushButton *AsstBtn = nullptr;

  QPushButton *OkBtn = nullptr;
  QPushButton *CancelBtn = nullptr;
};
