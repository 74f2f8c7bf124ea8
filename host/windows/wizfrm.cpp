#include "host/windows/wizfrm.h"

#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "host/core/global.h"

namespace {

constexpr int kCaptureTextPixels = 16;
constexpr int kRowHeight = 16;
constexpr int kGuideLines = 4;
constexpr QSize kDefaultSize{860, 560};

QColor colour_of(assistant_steps::colour colour) {
  switch (colour) {
    case assistant_steps::colour::red:
      return Qt::red;
    case assistant_steps::colour::yellow:
      return Qt::yellow;
    case assistant_steps::colour::white:
      break;
  }
  return Qt::white;
}

}  // namespace

int assistant_grid_model::rowCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : static_cast<int>(steps_.rows().size());
}

int assistant_grid_model::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : steps_.columns(); }

QVariant assistant_grid_model::data(const QModelIndex &index, int role) const {
  if (!index.isValid()) return {};
  switch (role) {
    case Qt::DisplayRole:
      return steps_.cell(index.row(), index.column());
    case Qt::BackgroundRole:
      return colour_of(steps_.cell_colour(index.row(), index.column()));
    case Qt::ForegroundRole:
      return QColor(Qt::black);
    case Qt::TextAlignmentRole:
      return int(Qt::AlignCenter);
    default:
      return {};
  }
}

void assistant_grid_model::refresh() {
  const int rows = static_cast<int>(steps_.rows().size());
  const int columns = steps_.columns();
  if (rows == rows_ && columns == columns_) {
    if (rows > 0 && columns > 0) emit dataChanged(index(0, 0), index(rows - 1, columns - 1));
    return;
  }
  // Rows are only added during a capture: new rows alone keep the view where it is.
  if (columns == columns_ && rows > rows_) {
    beginInsertRows({}, rows_, rows - 1);
    rows_ = rows;
    endInsertRows();
    return;
  }
  beginResetModel();
  rows_ = rows;
  columns_ = columns;
  endResetModel();
}

assistant_grid::assistant_grid(QWidget *parent) : QTableView(parent) {
  horizontalHeader()->hide();
  verticalHeader()->hide();
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setMinimumSectionSize(kColumnWidth);
  horizontalHeader()->setDefaultSectionSize(kColumnWidth);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(kRowHeight);
  verticalHeader()->setDefaultSectionSize(kRowHeight);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  QFont bold = font();
  bold.setStyleHint(QFont::TypeWriter);
  bold.setFamily("monospace");
  bold.setBold(true);
  bold.setPixelSize(kRowHeight - 4);
  setFont(bold);
}

void assistant_grid::mousePressEvent(QMouseEvent *event) {
  QTableView::mousePressEvent(event);
  const QModelIndex current = currentIndex();
  if (current.isValid()) emit cell_chosen(current.row(), current.column());
}

void assistant_grid::keyPressEvent(QKeyEvent *event) {
  if (event->key() != Qt::Key_Space) {
    QTableView::keyPressEvent(event);
    return;
  }
  event->accept();
  const QModelIndex current = currentIndex();
  if (current.isValid()) emit cell_chosen(current.row(), current.column());
}

TWizForm::TWizForm(QWidget *parent) : QWidget(parent) {
  setWindowTitle(kCaption);
  auto *layout = new QVBoxLayout(this);
  CaptureLabel = new QLabel(kCaptureText, this);
  QFont capture_font = CaptureLabel->font();
  capture_font.setBold(true);
  capture_font.setPixelSize(kCaptureTextPixels);
  CaptureLabel->setFont(capture_font);
  CaptureLabel->hide();
  layout->addWidget(CaptureLabel);
  auto *phase_row = new QHBoxLayout;
  phase_row->addWidget(new QLabel("Phase: ", this));
  Phaselbl = new QLabel(this);
  phase_row->addWidget(Phaselbl, 1);
  layout->addLayout(phase_row);
  GuideMemo = new QPlainTextEdit(this);
  GuideMemo->setReadOnly(true);
  GuideMemo->setFixedHeight(GuideMemo->fontMetrics().lineSpacing() * kGuideLines + 12);
  layout->addWidget(GuideMemo);
  grid_model_ = new assistant_grid_model(steps_, this);
  rcptgrid = new assistant_grid(this);
  rcptgrid->setModel(grid_model_);
  layout->addWidget(rcptgrid, 1);
  auto *buttons = new QHBoxLayout;
  BackBtn = new QPushButton("Back", this);
  BackBtn->hide();
  SkipBtn = new QPushButton("Skip", this);
  NextBtn = new QPushButton("Next", this);
  buttons->addStretch(1);
  buttons->addWidget(BackBtn);
  buttons->addWidget(SkipBtn);
  buttons->addWidget(NextBtn);
  layout->addLayout(buttons);
  resize(kDefaultSize);
  QObject::connect(NextBtn, &QPushButton::clicked, this, &TWizForm::next_step);
  QObject::connect(rcptgrid, &assistant_grid::cell_chosen, this, [this](int row, int col) {
    steps_.select(row, col);
    grid_model_->refresh();
  });
}

void TWizForm::init_assistant() {
  steps_.init_assistant(
      assistant_steps::load_script(QString::fromStdString(get_data_dir()) + assistant_steps::kScriptFile));
  show_steps();
  if (steps_.running()) show();
}

void TWizForm::next_step() {
  steps_.next_step();
  show_steps();
}

void TWizForm::newline(const QString &s) {
  if (!steps_.running()) return;
  steps_.newline(s);
  show_steps();
}

void TWizForm::show_steps() {
  CaptureLabel->setVisible(steps_.capture_label_shown());
  Phaselbl->setText(steps_.title());
  if (GuideMemo->toPlainText() != steps_.guide()) GuideMemo->setPlainText(steps_.guide());
  grid_model_->refresh();
  if (!steps_.running()) hide();
}
