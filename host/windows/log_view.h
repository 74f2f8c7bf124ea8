// Views of a growing log: they keep the newest line in sight while the
// operator leaves them at it, through new lines and a smaller window, and
// stay where the operator scrolled back to read. A text box's lines are
// not to wrap: a box scrolls by whole entries, and lays out wrapped ones
// only when they come into sight.
#pragma once

#include <QObject>

class QAbstractScrollArea;
class QPlainTextEdit;
class QScrollBar;

class log_follower : public QObject {
  Q_OBJECT

 public:
  // A child of the view; it starts at the newest line.
  explicit log_follower(QAbstractScrollArea &view);

  // Replaces the box's text, staying at the newest line when it was there.
  static void show_text(QPlainTextEdit &box, const QString &text);

 private:
  QScrollBar &scroll_;
  bool following_ = true;
  // While the content is replaced the view passes its top: no reading.
  bool replacing_ = false;
};
