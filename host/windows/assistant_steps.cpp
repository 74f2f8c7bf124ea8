#include "host/windows/assistant_steps.h"

#include <QFile>
#include <algorithm>
#include <utility>

assistant_steps::script_line assistant_steps::split_line(const QString &line) {
  script_line split;
  const qsizetype equals = line.indexOf('=');
  if (equals < 0) {
    split.phase = line;
    return split;
  }
  split.phase = line.left(equals);
  const qsizetype colon = line.indexOf(':', equals + 1);
  if (colon < 0) {
    split.title = line.mid(equals + 1);
    return split;
  }
  split.title = line.mid(equals + 1, colon - equals - 1);
  split.guide = line.mid(colon + 1);
  return split;
}

QStringList assistant_steps::script_lines(const QByteArray &text) {
  QStringList lines = QString::fromUtf8(text).split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  for (QString &line : lines)
    if (line.endsWith('\r')) line.chop(1);
  return lines;
}

QStringList assistant_steps::load_script(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return script_lines(file.read(kMaxScriptBytes));
}

void assistant_steps::init_assistant(QStringList script) {
  clear_grid();
  receipt_captured_ = false;
  script_ = std::move(script);
  script_index_ = 0;
  next_step();
}

void assistant_steps::next_step() {
  capture_label_ = false;
  ident_active_ = false;
  // A loop, not a call per step passed over: a script of many unknown
  // steps cannot run the stack out.
  while (++script_index_ < script_.size()) {
    const script_line line = split_line(script_.at(script_index_ - 1));
    if (line.phase == "CAPTURE") {
      phase_ = phase::capture;
      clear_grid();
      receipt_captured_ = false;
      capture_label_ = true;
    } else if (line.phase == "SELECT") {
      phase_ = phase::select;
    } else if (line.phase == "IDENTIFY") {
      phase_ = phase::identify;
      clear_selection();
      ident_active_ = true;
    } else {
      continue;
    }
    title_ = line.title;
    guide_ = line.guide;
    return;
  }
  script_index_ = static_cast<int>(script_.size());
  phase_ = phase::none;
}

void assistant_steps::newline(const QString &s) {
  if (phase_ != phase::capture || receipt_captured_) return;
  if (s == kCutLine) {
    receipt_captured_ = true;
    // Hidden before the next step, which may be another capture.
    capture_label_ = false;
    next_step();
    return;
  }
  if (rows_.size() >= kMaxRows) return;
  if (s.size() > kMaxLineChars) {
    rows_ << QString();
    return;
  }
  columns_ = std::max(columns_, static_cast<int>(s.size()));
  rows_ << s;
}

void assistant_steps::select(int row, int col) {
  if (!ident_active_ || row < 0 || row >= rows_.size() || col < 0 || col >= columns_) return;
  if (ident_col_start_ < 0 || ident_row_ != row || ident_col_end_ >= 0) {
    ident_line_ = row;
    ident_row_ = row;
    ident_col_start_ = col;
    ident_col_end_ = -1;
    return;
  }
  ident_col_end_ = col;
  if (ident_col_end_ < ident_col_start_) std::swap(ident_col_start_, ident_col_end_);
}

QString assistant_steps::cell(int row, int col) const {
  if (row < 0 || row >= rows_.size()) return {};
  const QString &line = rows_.at(row);
  return col >= 0 && col < line.size() ? QString(line.at(col)) : QString();
}

assistant_steps::colour assistant_steps::cell_colour(int row, int col) const {
  if (row == ident_row_ && ident_col_start_ >= 0) {
    if (ident_col_end_ < 0) {
      if (col == ident_col_start_) return colour::red;
    } else if (col >= ident_col_start_ && col <= ident_col_end_) {
      return colour::yellow;
    }
  }
  if (ident_active_ && row == highlight_row_) return colour::yellow;
  return colour::white;
}

void assistant_steps::clear_selection() {
  ident_line_ = ident_row_ = ident_col_ = -1;
  ident_col_start_ = ident_col_end_ = -1;
  highlight_row_ = -1;
}

void assistant_steps::clear_grid() {
  rows_.clear();
  columns_ = 0;
  clear_selection();
}
