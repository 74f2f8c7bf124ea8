// What one rendered page may cost the host: the CPU time of the thread that
// draws it and of the work it has other threads do for it (the GUI thread
// copying its pictures out of the engine), the pixels it draws and the bytes
// of its output. A page is checked between its commands and inside those
// whose cost grows with their arguments, so that none runs past a limit by
// more than a step; one past a limit is dropped, so that every page queued
// behind it waits two seconds at most, and no page fills the disk.
#pragma once

#include <QString>
#include <chrono>
#include <optional>

class page_budget {
 public:
  // A coupon takes some 10 ms; the costliest real page, an A4 page covered
  // by a photograph, up to 0.4 s here: the ceiling leaves it five times that
  // on a slower till. The sanitizer build runs the same work several times
  // slower.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::chrono::milliseconds kCpuCeiling{10000};
#else
  static constexpr std::chrono::milliseconds kCpuCeiling{2000};
#endif
  // Pixels of the page painted, counted once for each drawing: eight A4
  // pages' worth at the page resolution.
  static constexpr qint64 kMaxPixels = 32'000'000;
  // Bytes of the page's PDF file or print job: an A4 page covered by a
  // photograph at the page resolution takes 4.4 million at most.
  static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;

  // Starts counting for a page whose output goes to the file at "output".
  void start(const QString &output);
  void stop() { open_ = false; }

  // CPU time another thread spent for the page, while this one waited.
  void charge(double cpu_seconds) { charged_ += cpu_seconds; }

  // Counts a drawing; the limit it passes, if any.
  std::optional<QString> draw(qint64 pixels);
  // The limit the page has passed so far, if any; once passed, it stays so.
  // The CPU clock is read only once the page has been open for the
  // ceiling's length of time (its threads take turns, so it cannot have used
  // more CPU than that before), the output's size only after a drawing may
  // have grown it.
  std::optional<QString> check();
  // The output's size on its own, for the finished file.
  std::optional<QString> check_bytes(qint64 bytes);

  // "N ms of CPU time, N pixels drawn, N bytes written": what an operator
  // reads beside the limit.
  QString figures() const;

 private:
  std::optional<QString> check_cpu();
  qint64 cpu_ms() const;
  qint64 output_bytes() const;

  bool open_ = false;
  QString output_;
  double cpu_start_ = 0;
  double charged_ = 0;
  std::optional<QString> passed_;
  std::chrono::steady_clock::time_point opened_{};
  std::chrono::steady_clock::time_point next_cpu_read_{};
  qint64 pixels_ = 0;
  qint64 bytes_ = 0;
  bool output_grown_ = false;
};
