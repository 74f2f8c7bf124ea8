// A picture drawn on a page in bands: each band of rows is taken out of the
// picture (without a copy where it is as wide as the picture), shrunk,
// lightened and handed to the painter on its own, so that no step of a large picture (scaling it, lightening it, the
// output compressing it) holds the page past its budget by more than a
// fraction of a millisecond, and none is handed to other threads.
#pragma once

#include <QImage>
#include <QRect>
#include <functional>

class QPainter;

// Draws the part "source" of "picture" stretched
// into "target" on the painter, at no more pixels than either has each way,
// lightened to "intensity" percent: each colour byte v becomes
// v + (255 - v) * (100 - intensity) / 100. After each piece it asks
// "go_on", and stops, never touching the painter again, once that says no.
void draw_picture_in_bands(QPainter &painter, const QImage &picture, const QRect &source, const QRect &target,
                           int intensity, const std::function<bool()> &go_on);
