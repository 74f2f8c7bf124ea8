#include "host/render/page_budget.h"

#include <QFileInfo>

#include "host/platform/process.h"

namespace {

using std::chrono::steady_clock;

// Reading the thread's CPU clock is a system call; past the ceiling's length
// of time it is read at most this often.
constexpr std::chrono::milliseconds kCpuReadInterval{2};

}  // namespace

void page_budget::start(const QString &output) {
  open_ = true;
  output_ = output;
  cpu_start_ = platform::thread_cpu_seconds();
  charged_ = 0;
  passed_.reset();
  opened_ = steady_clock::now();
  next_cpu_read_ = opened_ + kCpuCeiling;
  pixels_ = bytes_ = 0;
  output_grown_ = false;
}

qint64 page_budget::cpu_ms() const {
  return static_cast<qint64>((platform::thread_cpu_seconds() - cpu_start_ + charged_) * 1000.0);
}

qint64 page_budget::output_bytes() const { return output_.isEmpty() ? 0 : QFileInfo(output_).size(); }

std::optional<QString> page_budget::draw(qint64 pixels) {
  if (!open_) return std::nullopt;
  pixels_ += pixels;
  output_grown_ = true;
  if (pixels_ > kMaxPixels && !passed_) passed_ = "it drew more than " + QString::number(kMaxPixels) + " pixels";
  return check();
}

std::optional<QString> page_budget::check_cpu() {
  const steady_clock::time_point now = steady_clock::now();
  if (now < next_cpu_read_) return std::nullopt;
  next_cpu_read_ = now + kCpuReadInterval;
  if (cpu_ms() <= kCpuCeiling.count()) return std::nullopt;
  return "it took more than " + QString::number(kCpuCeiling.count()) + " ms of CPU time";
}

std::optional<QString> page_budget::check_bytes(qint64 bytes) {
  bytes_ = std::max(bytes_, bytes);
  if (bytes_ > kMaxBytes && !passed_) passed_ = "its output grew past " + QString::number(kMaxBytes) + " bytes";
  return passed_;
}

std::optional<QString> page_budget::check() {
  if (!open_) return std::nullopt;
  if (passed_) return passed_;
  if ((passed_ = check_cpu())) return passed_;
  if (!output_grown_) return std::nullopt;
  output_grown_ = false;
  return check_bytes(output_bytes());
}

QString page_budget::figures() const {
  return QString::number(std::max<qint64>(cpu_ms(), 0)) + " ms of CPU time, " + QString::number(pixels_) +
         " pixels drawn, " + QString::number(std::max(bytes_, output_bytes())) + " bytes written";
}
