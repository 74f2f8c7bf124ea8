// The printed text lines of the POS stream, as a receipt printer would put
// them on paper: LF ends a line, CR is dropped, Latin-1 bytes from 32 up
// (but DEL) are text, and the printer commands of a receipt printer are
// skipped with their arguments and data. A paper cut ends the line being
// printed and gives the line "[CUT]".
//
// The stream is outside input: a line is cut at kMaxLineBytes, and a
// pause of kPauseMs in the stream drops a command still waiting for its
// bytes (so a garbled image header cannot swallow the next receipt) and
// ends the line in progress.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <array>
#include <cstdint>

class receipt_lines {
 public:
  static constexpr qsizetype kMaxLineBytes = 4096;
  static constexpr quint32 kPauseMs = 500;
  // NUL-ended arguments (barcode data, tab stops) end here at the latest.
  static constexpr int kMaxNulEnded = 255;
  static constexpr char kCutLine[] = "[CUT]";

  // The lines the bytes complete; "now" is a millisecond clock that may wrap.
  QStringList feed(QByteArrayView bytes, quint32 now);
  // A pause in the stream: the command waiting for bytes is dropped and the
  // line in progress ends.
  void pause(QStringList &lines);

 private:
  enum class mode { text, header, data, nul_ended };
  void take(uint8_t c, QStringList &lines);
  void header_byte(uint8_t c, QStringList &lines);
  void end_line(QStringList &lines);

  mode mode_ = mode::text;
  std::array<uint8_t, 8> head_{};
  int head_size_ = 0;
  quint64 data_left_ = 0;
  int nul_left_ = 0;
  QByteArray line_;
  bool fed_ = false;
  quint32 last_ = 0;
};
