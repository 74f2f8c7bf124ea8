// Room for a window's title in the window manager's title bar, so that a
// window opens wide enough to show its title whole.
#pragma once

class QWidget;

// The width the window needs for its title as the desktop shows it (the
// program's name after it) in the bold title font, centred between the
// title bar's buttons.
int title_bar_width(const QWidget &window);

// Widens the window to that width when it is narrower; its height stays.
void widen_for_title(QWidget &window);
