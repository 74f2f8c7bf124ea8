#include "host/keyboard/keyboard_hook.h"

#include <algorithm>
#include <utility>

namespace {

constexpr unsigned kSlowKeyGapMs = 15;

keyboard_wedge::outputs with_replay(keyboard_wedge::outputs outputs, platform::x11_key_hook &hook,
                                    const bool &slow_keys) {
  outputs.replay = [&hook, &slow_keys](const std::vector<key_record> &keys) {
    hook.replay(keys, slow_keys ? kSlowKeyGapMs : 0);
  };
  return outputs;
}

QElapsedTimer started_clock() {
  QElapsedTimer clock;
  clock.start();
  return clock;
}

}  // namespace

keyboard_hook::keyboard_hook(keyboard_wedge::outputs outputs, QObject *parent)
    : QObject(parent),
      clock_(started_clock()),
      hook_(this),
      wedge_(hook_, with_replay(std::move(outputs), hook_, slow_keys_), 0, this) {
  // The grab keeps the host's own synthesised keys away from the hook.
  wedge_.set_hook_sees_synthesised(false);
  capture_timer_.setSingleShot(true);
  capture_timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&capture_timer_, &QTimer::timeout, this, &keyboard_hook::capture_timer_timeout);
  QObject::connect(&wedge_, &keyboard_wedge::log, this, &keyboard_hook::log);
  QObject::connect(&hook_, &platform::x11_key_hook::keyboard_given_back, this, [this](int device) {
    emit log("The keyboard (input device " + QString::number(device) +
                 ") was given back to the desktop while the host did not answer; it is taken again",
             seError);
  });
}

void keyboard_hook::install() {
  if (!hook_.installed()) hook_.install([this](const key_record &key) { return key_event(key); });
}

// A burst under way still ends by its timer and is sent or replayed.
void keyboard_hook::remove() { hook_.remove(); }

void keyboard_hook::set_options(int min_len, int capture_time_ms, int title_track, const QString &pos_title,
                                bool slow_keys) {
  wedge_.set_options(min_len, capture_time_ms, title_track, pos_title);
  slow_keys_ = slow_keys;
}

bool keyboard_hook::key_event(const key_record &key) {
  const bool swallowed = wedge_.key_event(key, clock_.elapsed());
  if (const std::optional<qint64> deadline = wedge_.burst_deadline())
    capture_timer_.start(static_cast<int>(std::max<qint64>(0, *deadline - clock_.elapsed())));
  return swallowed;
}

void keyboard_hook::capture_timer_timeout() { wedge_.end_burst(clock_.elapsed()); }
