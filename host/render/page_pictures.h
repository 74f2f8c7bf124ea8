// The pictures a rendered page draws, each read and decoded once for the
// page. An engine object is copied out a piece at a time on the thread that
// holds the engine, its header first, so that a picture the page may not
// draw is never copied whole; only Windows bitmaps are decoded, and the
// decoding stops once the page has passed its budget. The CPU time the
// copies take on the engine's thread is charged to the page.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "host/core/sys_log.h"
#include "host/render/page_budget.h"

// What copying part of an engine object gave: the object's size (-1 when
// the engine holds no such object), and the CPU time the copy took on the
// engine's thread.
struct object_read {
  qint64 size = -1;
  double cpu_seconds = 0;
};
// Copies at most "length" bytes of the object from "offset" into "into".
using object_reader = std::function<object_read(const QByteArray &id, qint64 offset, char *into, qint64 length)>;

class page_pictures {
 public:
  // A picture with more pixels than this is not decoded.
  static constexpr qint64 kMaxImagePixels = 16'000'000;
  // The most copied out of the engine in one turn of its thread: a
  // millisecond's work or so, on a thread that serves the POS.
  static constexpr qint64 kObjectPiece = 1024 * 1024;
  // The page's pictures are held up to this many pixels in all; the one
  // used longest ago gives way first.
  static constexpr qint64 kHeldPixels = kMaxImagePixels;

  using log_line = std::function<void(const QString &text, event_kind kind)>;

  page_pictures(object_reader reader, page_budget &budget, log_line log);

  // The picture of that name: the host's test picture for
  // "TAVOLY_TEST_LOGO", else the engine object of that identifier. A null
  // image when there is none to draw (logged), or when the page has passed
  // its budget meanwhile.
  QImage picture(const QString &name);
  // The page has ended: its pictures go.
  void clear();

  // The picture "TAVOLY_TEST_LOGO" draws, 200 by 100 pixels.
  static const QImage &test_logo();

 private:
  // The bitmap file of an engine object, as far as a decoder reads it.
  std::optional<QByteArray> read_bitmap(const QString &name);
  // The object's size, or -1.
  qint64 read_piece(const QByteArray &id, qint64 offset, char *into, qint64 length);
  QImage decode(const QByteArray &file);
  // Logs that the engine holds no such picture.
  void refuse(const QString &name);
  void hold(const QString &name, const QImage &picture);

  object_reader reader_;
  page_budget &budget_;
  log_line log_;
  std::deque<std::pair<QString, QImage>> held_;  // the most recently used last
  qint64 held_pixels_ = 0;
};
