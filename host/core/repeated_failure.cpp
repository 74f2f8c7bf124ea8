#include "host/core/repeated_failure.h"

repeated_failure::report repeated_failure::failed(const QString &reason, quint32 now, std::optional<qint64> held) {
  if (!failing_ || !told_ || reason != reason_) {
    failing_ = told_ = true;
    reason_ = reason;
    told_at_ = now;
    held_when_told_ = held;
    untold_ = 0;
    return report::first;
  }
  ++untold_;
  const quint32 elapsed = now - told_at_;
  if (elapsed < interval_ms_ || (held == 0 && held_when_told_ == 0)) return report::none;
  summed_failures_ = untold_;
  summed_ms_ = elapsed;
  untold_ = 0;
  told_at_ = now;
  held_when_told_ = held;
  return report::summary;
}

bool repeated_failure::ended() {
  const bool was_failing = failing_;
  failing_ = told_ = false;
  untold_ = 0;
  return was_failing;
}

std::optional<QString> repeated_failure::line(const QString &reason, quint32 now, const QString &first,
                                              const QString &still) {
  switch (failed(reason, now)) {
    case report::first:
      return first;
    case report::summary:
      return still + " (" + QString::number(summed_failures_) + " more in " + QString::number(summed_ms_ / 1000) +
             " s)";
    case report::none:
      break;
  }
  return std::nullopt;
}
