#include "host/windows/log_view.h"

#include <QPlainTextEdit>
#include <QScrollBar>

log_follower::log_follower(QAbstractScrollArea &view) : QObject(&view), scroll_(*view.verticalScrollBar()) {
  connect(&scroll_, &QScrollBar::valueChanged, this, [this](int value) {
    if (!replacing_) following_ = value == scroll_.maximum();
  });
  connect(&scroll_, &QScrollBar::rangeChanged, this, [this](int, int maximum) {
    if (following_) scroll_.setValue(maximum);
  });
}

void log_follower::show_text(QPlainTextEdit &box, const QString &text) {
  auto *follower = box.findChild<log_follower *>(QString(), Qt::FindDirectChildrenOnly);
  if (follower == nullptr) follower = new log_follower(box);
  const int kept = follower->scroll_.value();
  follower->replacing_ = true;
  box.setPlainText(text);
  follower->replacing_ = false;
  follower->scroll_.setValue(follower->following_ ? follower->scroll_.maximum() : kept);
}
