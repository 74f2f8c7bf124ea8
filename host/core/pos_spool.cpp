#include "host/core/pos_spool.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bsp/file_replace.h"
#include "host/core/kept_files.h"

namespace {

using steady = std::chrono::steady_clock;

// A record: its kind, its length (4 bytes, low first), what it holds, and
// a check of all three (4 bytes, low first).
constexpr char kBytesRecord = 'D';
constexpr char kTakenRecord = 'T';
constexpr char kAbsorbedRecord = 'U';
constexpr char kKeptRecord = 'K';
constexpr qsizetype kRecordHead = 5;
constexpr qsizetype kRecordCheck = 4;
// The POS's bytes go in records of at most this many.
constexpr qsizetype kMaxBytesRecord = qsizetype{1} << 20;

quint32 fnv_check(const char *data, qsizetype size) {
  quint32 hash = 2166136261u;  // FNV-1a
  for (qsizetype i = 0; i < size; ++i) {
    hash ^= static_cast<quint8>(data[i]);
    hash *= 16777619u;
  }
  return hash;
}

void put_le(QByteArray &into, quint64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) into.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

quint64 get_le(const char *from, int bytes) {
  quint64 value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<quint8>(from[i]);
  return value;
}

void put_record(QByteArray &into, char kind, const char *data, qsizetype size) {
  const qsizetype start = into.size();
  into.append(kind);
  put_le(into, static_cast<quint64>(size), 4);
  into.append(data, size);
  put_le(into, fnv_check(into.constData() + start, into.size() - start), 4);
}

void put_bytes(QByteArray &into, const char *data, qsizetype size) {
  for (qsizetype at = 0; at < size; at += kMaxBytesRecord) {
    put_record(into, kBytesRecord, data + at, std::min(kMaxBytesRecord, size - at));
  }
}

void put_taken(QByteArray &into, qint64 taken) {
  QByteArray value;
  put_le(value, static_cast<quint64>(taken), 8);
  put_record(into, kTakenRecord, value.constData(), value.size());
}

QByteArray whole_file(const pos_spool::contents &c) {
  QByteArray file;
  put_bytes(file, c.bytes.constData(), c.bytes.size());
  for (const std::string &name : c.absorbed) {
    put_record(file, kAbsorbedRecord, name.data(), static_cast<qsizetype>(name.size()));
  }
  put_taken(file, c.taken);
  return file;
}

bool write_all(int fd, const QByteArray &bytes) {
  for (qsizetype at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
  }
  return true;
}

}  // namespace

pos_spool::contents pos_spool::parse(const QByteArray &file) {
  contents c;
  qsizetype at = 0;
  while (at < file.size()) {
    if (file.size() - at < kRecordHead + kRecordCheck) break;
    const char kind = file[at];
    const auto length = static_cast<qsizetype>(get_le(file.constData() + at + 1, 4));
    if (length > kMaxBytesRecord || file.size() - at - kRecordHead - kRecordCheck < length) break;
    const qsizetype end = at + kRecordHead + length;
    if (fnv_check(file.constData() + at, end - at) != static_cast<quint32>(get_le(file.constData() + end, 4))) break;
    const char *data = file.constData() + at + kRecordHead;
    if (kind == kBytesRecord) {
      c.bytes.append(data, length);
    } else if (kind == kTakenRecord && length == 8) {
      c.taken = static_cast<qint64>(get_le(data, 8));
    } else if (kind == kKeptRecord && length == 12) {
      c.kept_at_stop = std::pair{static_cast<qint64>(get_le(data, 8)), static_cast<quint32>(get_le(data + 8, 4))};
    } else if (kind == kAbsorbedRecord) {
      c.absorbed.emplace_back(data, static_cast<std::size_t>(length));
    } else {
      break;
    }
    at = end + kRecordCheck;
  }
  c.torn = at < file.size();
  c.taken = std::clamp<qint64>(c.taken, 0, c.bytes.size());
  return c;
}

quint32 pos_spool::check_of(const QByteArray &bytes) { return fnv_check(bytes.constData(), bytes.size()); }

std::string spool_identity(const std::string &path, qint64 device, qint64 inode, qint64 size) {
  return path + ':' + std::to_string(device) + ':' + std::to_string(inode) + ':' + std::to_string(size);
}

struct pos_spool::state {
  std::string path;
  std::mutex lock;
  std::condition_variable changed;  // something to write, a flush or the end
  std::condition_variable written;  // an attempt ended
  // Asked and not yet written: a new start of the file (its whole
  // content, and the count of taken bytes it says), then records to append.
  std::optional<QByteArray> restart;
  qint64 restart_taken = 0;
  std::string remove_after;  // once the file has been started anew
  QByteArray pending;
  quint64 generation = 0;  // of the file the pending records belong to
  qint64 taken = 0;
  qint64 written_taken = 0;
  quint64 asked = 0, done = 0, attempts = 0;
  int flushing = 0;
  bool ending = false;
  bool failing = false;
  steady::time_point last_sync{};
  steady::time_point retry_at{};
  int fd = -1;
  reports told;

  bool work_waits() const { return restart.has_value() || !pending.isEmpty() || taken != written_taken; }

  bool open_for_append() {
    if (fd >= 0) return true;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    file_sync_folder(path.c_str());
    return true;
  }

  bool start_anew(const QByteArray &whole, std::string &error) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    const file_piece_t piece{whole.constData(), static_cast<uint32_t>(whole.size())};
    int err = 0;
    if (file_replace(path.c_str(), kept_temp_path(path).c_str(), &piece, 1, &err) != FILE_REPLACED) {
      error = std::strerror(err);
      return false;
    }
    if (!open_for_append()) {
      error = std::strerror(errno);
      return false;
    }
    return true;
  }

  // A write that fails is cut off again, so that no torn record stays in
  // the middle of the file.
  bool append(const QByteArray &records, std::string &error) {
    if (!open_for_append()) {
      error = std::strerror(errno);
      return false;
    }
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
      error = std::strerror(errno);
      return false;
    }
    if (write_all(fd, records) && ::fdatasync(fd) == 0) return true;
    error = std::strerror(errno);
    if (::ftruncate(fd, before.st_size) != 0) {
      // The file cannot be mended: the next write starts it anew.
      ::close(fd);
      fd = -1;
    }
    return false;
  }

  void run() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      if (ending) return;
      if (!work_waits()) {
        changed.wait(held);
        continue;
      }
      // Appends wait for the gap after the last sync: a burst costs one.
      const steady::time_point now = steady::now();
      if (flushing == 0 && !restart) {
        const steady::time_point due = std::max(last_sync + kSyncGap, failing ? retry_at : now);
        if (due > now) {
          changed.wait_until(held, due);
          continue;
        }
      }
      std::optional<QByteArray> whole = std::exchange(restart, std::nullopt);
      const qint64 whole_taken = restart_taken;
      QByteArray records = std::exchange(pending, QByteArray());
      const qint64 to_take = taken;
      const quint64 generation_written = generation;
      const quint64 upto = asked;
      const std::string remove = whole ? remove_after : std::string();
      held.unlock();
      std::string error;
      bool ok = !whole || start_anew(*whole, error);
      const bool removed = ok && !remove.empty() && file_remove(remove.c_str());
      if (ok && (!records.isEmpty() || to_take != (whole ? whole_taken : written_taken))) {
        put_taken(records, to_take);
        ok = append(records, error);
      }
      held.lock();
      ++attempts;
      last_sync = steady::now();
      if (removed && remove_after == remove) remove_after.clear();
      if (ok) {
        done = upto;
        written_taken = to_take;
        if (failing && told.writing_again) told.writing_again();
        failing = false;
      } else {
        if (generation == generation_written) {
          // Asked again in the order asked; a start anew asked meanwhile
          // replaces what was to be appended to the old file.
          if (whole && !restart) {
            restart = std::move(whole);
            restart_taken = whole_taken;
          }
          pending.prepend(records);
        }
        retry_at = last_sync + kRetryGap;
        if (!failing && told.failed) told.failed(error);
        failing = true;
      }
      written.notify_all();
    }
  }
};

pos_spool::pos_spool(std::string path, reports told) : path_(std::move(path)), state_(std::make_shared<state>()) {
  state_->path = path_;
  state_->told = std::move(told);
  // The thread holds the state: a writer held by the disk outlives this.
  std::thread([s = state_] {
    s->run();
    if (s->fd >= 0) ::close(s->fd);
  }).detach();
}

pos_spool::~pos_spool() {
  flush(kEndWait);
  const std::lock_guard<std::mutex> held(state_->lock);
  state_->told = {};
  state_->ending = true;
  state_->changed.notify_all();
}

void pos_spool::begin(const contents &first, std::string taken_in) {
  size_ = first.bytes.size();
  full_ = false;
  const std::lock_guard<std::mutex> held(state_->lock);
  if (!taken_in.empty()) state_->remove_after = std::move(taken_in);
  ++state_->generation;
  state_->restart = whole_file(first);
  state_->restart_taken = first.taken;
  state_->pending.clear();
  state_->taken = first.taken;
  ++state_->asked;
  state_->changed.notify_all();
}

bool pos_spool::append(const char *data, qsizetype size) {
  if (size <= 0) return true;
  if (full_ || size_ + size > kMaxBytes) {
    full_ = true;
    return false;
  }
  size_ += size;
  const std::lock_guard<std::mutex> held(state_->lock);
  const bool was_idle = !state_->work_waits();
  put_bytes(state_->pending, data, size);
  ++state_->asked;
  if (was_idle) state_->changed.notify_all();
  return true;
}

void pos_spool::set_taken(qint64 taken) {
  taken = std::clamp<qint64>(taken, 0, size_);
  const std::lock_guard<std::mutex> held(state_->lock);
  if (taken == state_->taken) return;
  const bool was_idle = !state_->work_waits();
  state_->taken = taken;
  ++state_->asked;
  if (was_idle) state_->changed.notify_all();
}

qint64 pos_spool::size() const { return size_; }

void pos_spool::empty() {
  if (size_ == 0 && !full_) return;
  begin({});
}

void pos_spool::mark_kept(const QByteArray &bytes) {
  QByteArray value;
  put_le(value, static_cast<quint64>(bytes.size()), 8);
  put_le(value, check_of(bytes), 4);
  const std::lock_guard<std::mutex> held(state_->lock);
  const bool was_idle = !state_->work_waits();
  put_record(state_->pending, kKeptRecord, value.constData(), value.size());
  ++state_->asked;
  if (was_idle) state_->changed.notify_all();
}

bool pos_spool::flush(std::chrono::milliseconds limit) {
  const steady::time_point end = steady::now() + limit;
  std::unique_lock<std::mutex> held(state_->lock);
  const quint64 target = state_->asked;
  const quint64 attempts = state_->attempts;
  ++state_->flushing;
  state_->changed.notify_all();
  // Each failure is tried again at once while a flush waits, once.
  state_->written.wait_until(held, end, [&] {
    return state_->done >= target || (state_->failing && state_->attempts > attempts + 1);
  });
  --state_->flushing;
  return state_->done >= target;
}
