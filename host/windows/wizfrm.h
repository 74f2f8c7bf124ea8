// The configuration assistant ("Configuration Assistant"): the step's title
// and guide text, and the captured receipt as a grid of characters in which
// a range on one line is marked. The steps live in assistant_steps; the
// window shows them and turns clicks into calls.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QWidget>

#include "host/windows/assistant_steps.h"

// The grid's cells as a table model over the steps.
class assistant_grid_model : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit assistant_grid_model(const assistant_steps &steps, QObject *parent = nullptr)
      : QAbstractTableModel(parent), steps_(steps) {}
  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  // The steps changed: rows added or emptied, or the selection moved.
  void refresh();

 private:
  const assistant_steps &steps_;
  int rows_ = 0;
  int columns_ = 0;
};

// The character grid: a mouse press or the space key chooses the current cell.
class assistant_grid : public QTableView {
  Q_OBJECT

 public:
  static constexpr int kColumnWidth = 10;
  explicit assistant_grid(QWidget *parent = nullptr);

 signals:
  void cell_chosen(int row, int col);

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
};

class TWizForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kCaption[] = "Configuration Assistant";
  static constexpr char kCaptureText[] = "Receipt Capture In Progress";

  explicit TWizForm(QWidget *parent = nullptr);

  const assistant_steps &steps() const { return steps_; }
  QLabel &capture_label() { return *CaptureLabel; }
  QLabel &phase_label() { return *Phaselbl; }
  QPlainTextEdit &guide_memo() { return *GuideMemo; }
  assistant_grid &grid() { return *rcptgrid; }
  QPushButton &next_button() { return *NextBtn; }
  QPushButton &skip_button() { return *SkipBtn; }
  QPushButton &back_button() { return *BackBtn; }

 public slots:
  // Reloads "script.txt" from the data directory and runs its first step,
  // showing the window; with no step to run the window stays hidden.
  void init_assistant();
  void next_step();
  // A printed line of the POS; taken while a capture runs.
  void newline(const QString &s);

 private:
  void show_steps();

  assistant_steps steps_;
  QLabel *CaptureLabel = nullptr;
  QLabel *Phaselbl = nullptr;
  QPlainTextEdit *GuideMemo = nullptr;
  assistant_grid_model *grid_model_ = nullptr;
  assistant_grid *rcptgrid = nullptr;
  QPushButton *NextBtn = nullptr;
  QPushButton *SkipBtn = nullptr;
  QPushButton *BackBtn = nullptr;
};
