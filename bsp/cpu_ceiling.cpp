#include "bsp/cpu_ceiling.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <type_traits>

#include "bsp/debug.h"

namespace {

constexpr uint64_t TICK_NS = uint64_t{CPU_CEILING_TICK_MS} * 1'000'000u;

// The handler runs on the same thread as the code it interrupts: what they
// share needs only to be read and written whole, in program order.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::is_same_v<sig_atomic_t, int>, "the flag is an int that a handler may write");

enum class way { unset, timer, clock };
way how = way::unset;
timer_t cpu_timer{};
pthread_t timer_thread{};
int tick_signal = 0;
struct sigaction found_action {};

std::atomic<uint32_t> ticks{0};
std::atomic<uint32_t> armed_at_tick{0};
std::atomic<uint32_t> ticks_allowed{0};
volatile sig_atomic_t ticking = 0;  // the timer runs
volatile sig_atomic_t run_armed = 0;
volatile sig_atomic_t armed_since_tick = 0;  // a run was armed since the last tick

// The same ceiling by looking at the clock, where no timer could be had.
constexpr uint64_t LOOK_INTERVAL_NS = 2'000'000;
uint64_t limit_ns = 0;
uint64_t last_look_wall = 0;
uint64_t cpu_at_arming = 0;

uint64_t wall_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

void set_timer(uint64_t interval_ns) {
  itimerspec spec{};
  spec.it_interval.tv_sec = static_cast<time_t>(interval_ns / 1'000'000'000u);
  spec.it_interval.tv_nsec = static_cast<long>(interval_ns % 1'000'000'000u);
  spec.it_value = spec.it_interval;
  timer_settime(cpu_timer, 0, &spec, nullptr);  // async-signal-safe
}

// A tick of the thread's CPU clock. Ticks lost while one was being handled
// count as the timer's overrun. A tick that finds no run armed, and none
// armed since the tick before, stops the timer, so that a thread that runs
// no scripts gets no signals; while runs come, the ticks fall on the CPU
// time as it passes and not on the runs' starts.
void on_tick(int, siginfo_t *info, void *) {
  if (info->si_code != SI_TIMER || info->si_value.sival_ptr != &cpu_timer) return;  // not ours
  const int saved_errno = errno;
  const uint32_t now = ticks.fetch_add(1u + static_cast<uint32_t>(info->si_overrun > 0 ? info->si_overrun : 0),
                                       std::memory_order_relaxed) +
                       1u;
  const bool armed_lately = armed_since_tick != 0;
  armed_since_tick = run_armed;
  if (!run_armed && !armed_lately) {
    set_timer(0);
    ticking = 0;
  } else if (run_armed &&
             now - armed_at_tick.load(std::memory_order_relaxed) >= ticks_allowed.load(std::memory_order_relaxed)) {
    cpu_ceiling_flag = 1;
  }
  errno = saved_errno;
}

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A real-time signal that nobody handles, from the top, where libraries
// that use them by number do not reach.
bool take_signal() {
  for (int number = SIGRTMAX; number >= SIGRTMIN; --number) {
    struct sigaction now {};
    if (sigaction(number, nullptr, &now) != 0) continue;
    const bool handled = (now.sa_flags & SA_SIGINFO) != 0 || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (handled) continue;
    struct sigaction ours {};
    ours.sa_sigaction = on_tick;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    if (sigaction(number, &ours, nullptr) != 0) continue;
    tick_signal = number;
    found_action = now;
    return true;
  }
  return false;
}

bool make_timer() {
  sigset_t blocked;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, tick_signal)) return false;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = tick_signal;
  event.sigev_value.sival_ptr = &cpu_timer;
#ifdef sigev_notify_thread_id
  event.sigev_notify_thread_id = this_thread_id();
#else
  event._sigev_un._tid = this_thread_id();
#endif
  if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &cpu_timer) != 0) return false;
  timer_thread = pthread_self();
  ticking = 0;
  return true;
}

void delete_timer() {
  if (how != way::timer) return;
  timer_delete(cpu_timer);
  ticking = 0;
}

// The timer belongs to the thread that made it; scripts run on one thread,
// but a program may start the engine again on another.
void set_up() {
  if (how == way::timer && pthread_equal(timer_thread, pthread_self())) return;
  delete_timer();
  if ((tick_signal != 0 || take_signal()) && make_timer()) {
    how = way::timer;
    return;
  }
  if (how != way::clock)
    debug_write(0, "cpu ceiling: no timer on the thread's CPU clock, the clock is looked at instead\r\n");
  how = way::clock;
}

// The library may be unloaded without a stop (a program that ends in
// between): the handler must not outlive its code.
struct terminate_at_unload {
  ~terminate_at_unload() { cpu_ceiling_terminate(); }
} at_unload;

}  // namespace

const volatile int *cpu_ceiling_flag_address() { return &cpu_ceiling_flag; }

void cpu_ceiling_arm(uint32_t limit_ms) {
  set_up();
  cpu_ceiling_flag = 0;
  if (how == way::clock) {
    limit_ns = uint64_t{limit_ms} * 1'000'000u;
    last_look_wall = wall_ns();
    cpu_at_arming = thread_cpu_ns();
    run_armed = 1;
    return;
  }
  const uint32_t whole_ticks = (limit_ms + CPU_CEILING_TICK_MS - 1) / CPU_CEILING_TICK_MS;
  // A tick may come at any point of a run's first tick: one more makes sure
  // the ceiling is spent when the flag rises.
  armed_at_tick.store(ticks.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ticks_allowed.store(whole_ticks + 1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed_since_tick = 1;
  run_armed = 1;  // from here on no tick stops the timer
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (ticking) return;
  // Stopped: no tick comes until it starts, and then on the run's own
  // phase.
  ticks_allowed.store(whole_ticks, std::memory_order_relaxed);
  ticking = 1;
  set_timer(TICK_NS);
}

void cpu_ceiling_disarm() {
  run_armed = 0;
  cpu_ceiling_flag = 0;
}

void cpu_ceiling_terminate() {
  run_armed = 0;
  cpu_ceiling_flag = 0;
  delete_timer();
  if (tick_signal != 0) sigaction(tick_signal, &found_action, nullptr);
  tick_signal = 0;
  found_action = {};
  how = way::unset;
}

bool cpu_ceiling_look() {
  if (how != way::clock || !run_armed || cpu_ceiling_flag) return cpu_ceiling_flag != 0;
  const uint64_t wall = wall_ns();
  if (wall - last_look_wall < LOOK_INTERVAL_NS) return false;
  last_look_wall = wall;
  if (thread_cpu_ns() - cpu_at_arming > limit_ns) cpu_ceiling_flag = 1;
  return cpu_ceiling_flag != 0;
}

uint64_t cpu_ceiling_spent_us() {
  if (how == way::clock) return (thread_cpu_ns() - cpu_at_arming) / 1000u;
  const uint32_t ticked = ticks.load(std::memory_order_relaxed) - armed_at_tick.load(std::memory_order_relaxed);
  return uint64_t{ticked} * TICK_NS / 1000u;
}
