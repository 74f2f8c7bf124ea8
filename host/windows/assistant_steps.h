// The configuration assistant's steps, without a screen: the script of
// "script.txt", the receipt captured into a grid of characters (one row a
// printed line, one column a character) and the range of characters on
// one line that the installer marks. The window shows this state and turns
// clicks into calls.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class assistant_steps {
 public:
  static constexpr char kScriptFile[] = "script.txt";
  static constexpr char kCutLine[] = "[CUT]";
  // A longer line gets an empty row.
  static constexpr qsizetype kMaxLineChars = 80;
  // A capture that never ends takes no more rows than this.
  static constexpr qsizetype kMaxRows = 1000;
  // A script file is read this far.
  static constexpr qint64 kMaxScriptBytes = 1 << 20;

  enum class phase { none, capture, select, identify };
  enum class colour { white, red, yellow };

  // "PHASE=title:guide text"; without "=" the whole line is the phase,
  // without ":" after it the rest is the title.
  struct script_line {
    QString phase, title, guide;
  };
  static script_line split_line(const QString &line);
  // The lines of a script text: LF or CR LF ends each, and a last line
  // break adds no empty line.
  static QStringList script_lines(const QByteArray &text);
  // The script of a file; none when it cannot be read.
  static QStringList load_script(const QString &path);

  // Empties the grid, takes the script and runs its first step.
  void init_assistant(QStringList script);
  // The next step of the script; past the last one the assistant stops.
  // Steps of an unknown phase are passed over.
  void next_step();
  // One printed line while a capture runs; "[CUT]" ends the capture.
  void newline(const QString &s);
  // The installer chose a cell of the grid (a click or the space key).
  void select(int row, int col);

  bool running() const { return phase_ != phase::none; }
  phase current_phase() const { return phase_; }
  bool capture_label_shown() const { return capture_label_; }
  const QString &title() const { return title_; }
  const QString &guide() const { return guide_; }
  int script_index() const { return script_index_; }
  bool receipt_captured() const { return receipt_captured_; }

  const QStringList &rows() const { return rows_; }
  int columns() const { return columns_; }
  // The character of a cell; nothing past the end of its line.
  QString cell(int row, int col) const;
  colour cell_colour(int row, int col) const;

  bool ident_active() const { return ident_active_; }
  int ident_row() const { return ident_row_; }
  int ident_col_start() const { return ident_col_start_; }
  int ident_col_end() const { return ident_col_end_; }

 private:
  void clear_selection();
  void clear_grid();

  QStringList script_;
  int script_index_ = 0;
  phase phase_ = phase::none;
  bool capture_label_ = false;
  QString title_;
  QString guide_;
  bool receipt_captured_ = false;
  QStringList rows_;
  int columns_ = 0;
  bool ident_active_ = false;
  int ident_line_ = -1;
  int ident_row_ = -1;
  int ident_col_ = -1;
  int ident_col_start_ = -1;
  int ident_col_end_ = -1;
  int highlight_row_ = -1;
};
