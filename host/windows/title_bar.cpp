#include "host/windows/title_bar.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QWidget>

namespace {

// Window managers centre the title between the window's icon and its
// three buttons, so the room of three buttons on either side, each about
// as wide as the title bar is high.
constexpr int kButtonsOnEachSide = 3;
constexpr int kButtonPadding = 4;
// What Qt puts between a window's title and the program's name.
constexpr char16_t kNameSeparator[] = u" \u2014 ";

// The title with the program's name, as Qt hands it to the desktop once
// the program has named itself.
QString shown_title(const QWidget &window) {
  const QString title = window.windowTitle();
  const QString name = QGuiApplication::applicationDisplayName();
  if (name == QCoreApplication::applicationName() || title.endsWith(name)) return title;
  return title.isEmpty() ? name : title + QString::fromUtf16(kNameSeparator) + name;
}

}  // namespace

int title_bar_width(const QWidget &window) {
  // Title bars draw in about the desktop's own size, in bold.
  QFont font = QGuiApplication::font();
  font.setBold(true);
  const QFontMetrics metrics(font);
  const int button = metrics.height() + kButtonPadding;
  return metrics.horizontalAdvance(shown_title(window)) + 2 * kButtonsOnEachSide * button;
}

void widen_for_title(QWidget &window) {
  const int needed = title_bar_width(window);
  if (window.width() < needed) window.resize(needed, window.height());
}
