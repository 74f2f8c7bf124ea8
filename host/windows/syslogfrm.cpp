#include "host/windows/syslogfrm.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "host/core/global.h"
#include "host/windows/log_view.h"
#include "host/windows/title_bar.h"

namespace {
enum column { kKindColumn, kTimeColumn, kEventColumn, kColumns };
// The event column's least width; it takes what the window has beyond it.
constexpr int kEventWidth = 320;
constexpr int kShownRows = 16;
constexpr int kRowPadding = 4;
}  // namespace

TSysLog::TSysLog(std::string data_dir)
    : log_(data_dir.empty() ? get_data_dir() : std::move(data_dir)),
      EventGrid(new QTableWidget(0, kColumns, this)),
      Commsbox(new QCheckBox("Log comms activity", this)),
      LogPrint(new QCheckBox("Log print activity", this)) {
  setWindowTitle("Tavoly System Log");
  const sys_log_row header = sys_log::header();
  EventGrid->setHorizontalHeaderLabels({header.kind, header.time, header.msg});
  EventGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  EventGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // One line an event: a long text is cut at the window's edge, not wrapped.
  EventGrid->setWordWrap(false);
  EventGrid->verticalHeader()->hide();
  EventGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  EventGrid->verticalHeader()->setDefaultSectionSize(EventGrid->fontMetrics().height() + kRowPadding);
  EventGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  EventGrid->horizontalHeader()->setStretchLastSection(true);
  new log_follower(*EventGrid);
  auto *save = new QPushButton("Save", this);
  save->setToolTip("Save log to text file");
  auto *clear = new QPushButton("Clear", this);
  auto *close_button = new QPushButton("Close", this);
  auto *buttons = new QHBoxLayout;
  for (QWidget *widget : std::initializer_list<QWidget *>{Commsbox, LogPrint}) buttons->addWidget(widget);
  buttons->addStretch();
  for (QWidget *widget : std::initializer_list<QWidget *>{save, clear, close_button}) buttons->addWidget(widget);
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
  fit_columns_and_size();
}

// The kind and time columns as wide as their texts, the event column wide
// enough to read; the window opens showing all three and a page of events.
void TSysLog::fit_columns_and_size() {
  const QFontMetrics metrics = EventGrid->fontMetrics();
  const int margin = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, EventGrid) + 1) + kRowPadding;
  int kind_width = 0;
  for (quint8 kind = seInfo; kind <= seException; ++kind) {
    kind_width = qMax(kind_width, metrics.horizontalAdvance(event_kind_text(static_cast<event_kind>(kind))));
  }
  // Every time has the same form: the first event's stands for all.
  const int time_width = qMax(metrics.horizontalAdvance(log_.rows().front().time),
                              QFontMetrics(EventGrid->horizontalHeader()->font()).horizontalAdvance(
                                  sys_log::header().time));
  EventGrid->setColumnWidth(kKindColumn, kind_width + margin);
  EventGrid->setColumnWidth(kTimeColumn, time_width + margin);
  const QMargins around = layout()->contentsMargins();
  const int frame = 2 * EventGrid->frameWidth();
  const int buttons = layout()->itemAt(1)->sizeHint().height() + layout()->spacing();
  resize(EventGrid->columnWidth(kKindColumn) + EventGrid->columnWidth(kTimeColumn) + kEventWidth +
             EventGrid->verticalScrollBar()->sizeHint().width() + frame + around.left() + around.right(),
         EventGrid->horizontalHeader()->sizeHint().height() +
             kShownRows * EventGrid->verticalHeader()->defaultSectionSize() + frame + buttons + around.top() +
             around.bottom());
}

void TSysLog::refresh() {
  const auto &rows = log_.rows();
  EventGrid->setRowCount(static_cast<int>(rows.size()));
  int index = 0;
  for (const sys_log_row &row : rows) {
    EventGrid->setItem(index, kKindColumn, new QTableWidgetItem(row.kind));
    EventGrid->setItem(index, kTimeColumn, new QTableWidgetItem(row.time));
    EventGrid->setItem(index, kEventColumn, new QTableWidgetItem(row.msg));
    ++index;
  }
}

void TSysLog::showEvent(QShowEvent *event) {
  widen_for_title(*this);
  EventGrid->scrollToBottom();
  QWidget::showEvent(event);
}

void TSysLog::SaveBtnClick() {
  const QString path =
      QFileDialog::getSaveFileName(this, "Save Log File", "log.txt", "Text Files (*.txt);;All Files (*.*)");
  if (path.isEmpty()) return;
  if (!log_.save(path)) QMessageBox::information(this, QString(), "Can not save to " + path);
}
