#include "host/syslogfrm.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>

#include "host/global.h"

namespace {
constexpr std::array<int, 3> kColumnWidths{35, 133, 320};
}  // namespace

TSysLog::TSysLog(std::string data_dir)
    : log_(data_dir.empty() ? get_data_dir() : std::move(data_dir)),
      EventGrid(new QTableWidget(0, 3, this)),
      Commsbox(new QCheckBox("Log comms activity", this)),
      LogPrint(new QCheckBox("Log print activity", this)) {
  setWindowTitle("Tavoly System Log");
  const sys_log_row header = sys_log::header();
  EventGrid->setHorizontalHeaderLabels({header.kind, header.time, header.msg});
  EventGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  EventGrid->verticalHeader()->hide();
  for (int column = 0; column < static_cast<int>(kColumnWidths.size()); ++column) {
    EventGrid->setColumnWidth(column, kColumnWidths[static_cast<std::size_t>(column)]);
  }
  auto *save = new QPushButton("Save", this);
  save->setToolTip("Save log to text file");
  auto *clear = new QPushButton("Clear", this);
  auto *close_button = new QPushButton("Close", this);
  auto *buttons = new QHBoxLayout;
  for (QWidget *widget : std::initializer_list<QWidget *>{Commsbox, LogPrint, save, clear, close_button}) {
    buttons->addWidget(widget);
  }
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(EventGrid);
  layout->addLayout(buttons);

  connect(Commsbox, &QCheckBox::toggled, this, [this](bool on) { log_.log_comms = on; });
  connect(LogPrint, &QCheckBox::toggled, this, [this](bool on) { log_.log_print = on; });
  connect(save, &QPushButton::clicked, this, [this] { SaveBtnClick(); });
  connect(clear, &QPushButton::clicked, this, [this] { log_.clear(); });
  connect(close_button, &QPushButton::clicked, this, &QWidget::hide);
  log_.on_change = [this] { refresh(); };
  refresh();
}

void TSysLog::refresh() {
  const auto &rows = log_.rows();
  EventGrid->setRowCount(static_cast<int>(rows.size()));
  int index = 0;
  for (const sys_log_row &row : rows) {
    EventGrid->setItem(index, 0, new QTableWidgetItem(row.kind));
    EventGrid->setItem(index, 1, new QTableWidgetItem(row.time));
    EventGrid->setItem(index, 2, new QTableWidgetItem(row.msg));
    ++index;
  }
}

void TSysLog::SaveBtnClick() {
  const QString path =
      QFileDialog::getSaveFileName(this, "Save Log File", "log.txt", "Text Files (*.txt);;All Files (*.*)");
  if (path.isEmpty()) return;
  if (!log_.save(path)) QMessageBox::information(this, QString(), "Can not save to " + path);
}
