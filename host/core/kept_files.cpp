#include "host/core/kept_files.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bsp/file_replace.h"
#include "host/platform/paths.h"

namespace {

using steady = std::chrono::steady_clock;

bool write_request(const std::string &path, const std::optional<QByteArray> &bytes, std::string &error) {
  int err = 0;
  if (!bytes) {
    if (file_remove(path.c_str(), &err)) return true;
    error = std::strerror(err);
    return false;
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !platform::make_dirs(path.substr(0, slash))) {
    error = "its folder cannot be made";
    return false;
  }
  const file_piece_t piece{bytes->constData(), static_cast<uint32_t>(bytes->size())};
  if (file_replace(path.c_str(), kept_temp_path(path).c_str(), &piece, 1, &err) == FILE_REPLACED) return true;
  error = std::strerror(err);
  return false;
}

}  // namespace

// Beside the file, hidden, so that a reader of the folder takes it for none
// of its files; a crash may leave it, and the next write reuses it.
std::string kept_temp_path(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name) + '.' + path.substr(name) + ".tmp";
}

struct kept_files::state {
  enum class queued { none, now, later };
  struct request {
    std::optional<QByteArray> bytes;  // nullopt: remove
    quint64 version = 0;
    quint64 attempts = 0;
    quint64 tried_version = 0;  // of the bytes the last attempt wrote
    queued in = queued::none;   // none while it is being written
    quint64 ticket = 0;         // of its place in a queue; older places are passed over
  };
  struct place {
    std::string path;
    quint64 ticket;
    steady::time_point due;
  };

  std::mutex lock;
  std::condition_variable changed;  // a request, a flush or the end
  std::condition_variable written;  // an attempt ended
  std::map<std::string, request> waiting;
  std::deque<place> now;    // due at once, oldest request first
  std::deque<place> later;  // failed, in the order they are due again
  quint64 versions = 0;
  quint64 tickets = 0;
  quint64 files_written = 0;  // attempts that worked
  bool ending = false;
  bool failing = false;
  bool finished = false;  // waited for at the end, nothing asked since
  reports told;

  void queue(const std::string &path, request &r, queued in, steady::time_point due = {}) {
    r.in = in;
    r.ticket = ++tickets;
    (in == queued::now ? now : later).push_back({path, r.ticket, due});
  }

  // The request a place stands for, or null for a place passed over.
  request *at(const place &p) {
    const auto it = waiting.find(p.path);
    return it != waiting.end() && it->second.ticket == p.ticket ? &it->second : nullptr;
  }

  // The next place due, taken off its queue; none when nothing is due yet
  // ("until" then says when something is, or stays max).
  std::optional<place> next_due(steady::time_point &until) {
    for (std::deque<place> *q : {&now, &later}) {
      while (!q->empty() && at(q->front()) == nullptr) q->pop_front();
    }
    if (!now.empty()) {
      place p = std::move(now.front());
      now.pop_front();
      return p;
    }
    if (!later.empty() && later.front().due <= steady::now()) {
      place p = std::move(later.front());
      later.pop_front();
      return p;
    }
    until = later.empty() ? steady::time_point::max() : later.front().due;
    return std::nullopt;
  }

  void run() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      steady::time_point until{};
      const std::optional<place> due = next_due(until);
      if (!due) {
        if (ending) return;
        if (until == steady::time_point::max()) {
          changed.wait(held);
        } else {
          changed.wait_until(held, until);
        }
        continue;
      }
      request *r = at(*due);
      r->in = queued::none;
      const request taken = *r;
      held.unlock();
      std::string error;
      const bool ok = write_request(due->path, taken.bytes, error);
      held.lock();
      request &after = waiting.at(due->path);
      ++after.attempts;
      after.tried_version = taken.version;
      const bool newer = after.version != taken.version;
      if (ok) ++files_written;
      if (ok && !newer) {
        waiting.erase(due->path);
      } else if (after.in == queued::none) {
        // Not asked for again meanwhile: a failure waits its turn.
        if (newer) {
          queue(due->path, after, queued::now);
        } else {
          queue(due->path, after, queued::later, steady::now() + kRetryMs);
        }
      }
      // Told under the lock, so that an owner that has let the writer go
      // is told nothing.
      if (!ok && !failing && told.failed) told.failed(due->path, error);
      if (ok && failing && told.writing_again) told.writing_again(due->path);
      failing = !ok;
      written.notify_all();
    }
  }

  // Queues every request waiting now to be tried once more, at once; the
  // test, under the lock, of whether each has been since (or written): an
  // attempt that began before with older bytes does not count.
  std::function<bool()> try_all_again() {
    struct asked_request {
      std::string path;
      quint64 version, attempts;
    };
    std::vector<asked_request> asked;
    for (auto &[path, r] : waiting) {
      asked.push_back({path, r.version, r.attempts});
      if (r.in == queued::later) queue(path, r, queued::now);
    }
    changed.notify_all();
    return [this, asked = std::move(asked)] {
      for (const asked_request &a : asked) {
        const auto it = waiting.find(a.path);
        if (it == waiting.end()) continue;
        if (it->second.tried_version < a.version || it->second.attempts <= a.attempts) return false;
      }
      return true;
    };
  }

  void ask(const std::string &path, std::optional<QByteArray> bytes) {
    const std::lock_guard<std::mutex> held(lock);
    request &r = waiting[path];
    r.bytes = std::move(bytes);
    r.version = ++versions;
    finished = false;
    if (r.in != queued::now) queue(path, r, queued::now);
    changed.notify_all();
  }
};

kept_files::kept_files(reports told) : state_(std::make_shared<state>()) {
  state_->told = std::move(told);
  // The thread holds the state: a writer held by the disk outlives this.
  std::thread([s = state_] { s->run(); }).detach();
}

kept_files::~kept_files() {
  // An owner that has finished has waited long enough already.
  bool finished = false;
  {
    const std::lock_guard<std::mutex> held(state_->lock);
    finished = state_->finished;
  }
  if (!finished) finish();
  const std::lock_guard<std::mutex> held(state_->lock);
  state_->told = {};
  state_->ending = true;
  state_->changed.notify_all();
}

void kept_files::replace(const std::string &path, QByteArray bytes) { state_->ask(path, std::move(bytes)); }

void kept_files::remove(const std::string &path) { state_->ask(path, std::nullopt); }

std::optional<std::optional<QByteArray>> kept_files::waiting(const std::string &path) const {
  const std::lock_guard<std::mutex> held(state_->lock);
  const auto it = state_->waiting.find(path);
  if (it == state_->waiting.end()) return std::nullopt;
  return it->second.bytes;
}

bool kept_files::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> held(state_->lock);
  const std::function<bool()> tried = state_->try_all_again();
  state_->written.wait_until(held, steady::now() + limit, tried);
  return state_->waiting.empty();
}

std::vector<std::string> kept_files::finish(std::chrono::milliseconds quiet) {
  std::unique_lock<std::mutex> held(state_->lock);
  const std::function<bool()> tried = state_->try_all_again();
  for (;;) {
    const quint64 before = state_->files_written;
    const bool wrote = state_->written.wait_until(held, steady::now() + quiet,
                                                  [&] { return tried() || state_->files_written != before; });
    if (!wrote || tried()) break;
  }
  state_->finished = true;
  std::vector<std::string> left;
  for (const auto &[path, request] : state_->waiting) left.push_back(path);
  return left;
}
