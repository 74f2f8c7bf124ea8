#include "host/ports/fileunit.h"

#include <QFile>
#include <QMetaObject>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "host/core/global.h"
#include "host/core/log_text.h"

namespace {

constexpr std::size_t kChunkBytes = 512;

QString system_error(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// How Windows names a device; here a device is a path.
constexpr char kWindowsDevicePrefix[] = "\\\\.\\";
constexpr char kPathNeeded[] = "a path is needed, of a file or of a device such as /dev/usb/lp0";

struct baud_row {
  quint32 baud;
  speed_t speed;
};
constexpr baud_row kBauds[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
};

constexpr tcflag_t kDataBits[] = {CS5, CS6, CS7, CS8};

// The line of the settings, raw bytes, no flow control by the driver; the
// worker drives RTS and DTR itself.
bool setup_serial(int fd, const file_stream::serial_line &line) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  for (const baud_row &row : kBauds) {
    if (row.baud == static_cast<quint32>(line.baud)) {
      cfsetispeed(&tio, row.speed);
      cfsetospeed(&tio, row.speed);
    }
  }
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= (line.data_bits >= 5 && line.data_bits <= 8 ? kDataBits[line.data_bits - 5] : CS8) | CLOCAL | CREAD;
  if (line.parity == 1) tio.c_cflag |= PARENB | PARODD;
  if (line.parity == 2) tio.c_cflag |= PARENB;
  if (line.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
  int lines = TIOCM_RTS | TIOCM_DTR;
  ioctl(fd, TIOCMBIS, &lines);  // a pty has no modem lines: nothing to raise
  return true;
}

}  // namespace

bool file_stream::file_start() {
  if (file_names.isEmpty()) return false;
  file_terminate();
  stop_request = false;
  last_input_.clear();
  last_input_read_ = 0;
  active_names_ = file_names;
  active_line_ = line_;
  if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  file_started = true;
  try {
    inpt_thr = std::thread([this] { run(); });
  } catch (const std::system_error &) {
    file_started = false;
  }
  return file_started;
}

void file_stream::file_terminate() {
  if (!inpt_thr.joinable()) return;
  const int index = file_index;
  const QString path = index >= 0 && index < active_names_.size() ? logged_text(active_names_[index]) : QString();
  if (!path.isEmpty()) post_log(path + " terminating", seInfo);
  stop_request = true;
  wake();
  inpt_thr.join();
  ++generation_;
  if (!path.isEmpty()) post_log(path + " terminated", seInfo);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void file_stream::file_terminate_taking_input() {
  take_last_input_ = true;
  file_terminate();
  take_last_input_ = false;
}

bool file_stream::file_read(uint8_t &c) {
  if (ring_buff_get(inpt_buf, c)) return true;
  if (last_input_read_ >= last_input_.size()) return false;
  c = static_cast<uint8_t>(last_input_[last_input_read_++]);
  return true;
}

QByteArray file_stream::take_output() {
  QByteArray bytes;
  if (inpt_thr.joinable()) return bytes;
  uint8_t c = 0;
  while (ring_buff_get(file_buf, c)) bytes.append(static_cast<char>(c));
  return bytes;
}

bool file_stream::file_write(uint8_t c) {
  const bool stored = ring_buff_put(file_buf, c);
  wake();
  return stored;
}

void file_stream::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool file_stream::wait_stop(int ms) {
  const quint32 start = get_ticks();
  while (!stop_request) {
    int left = -1;
    if (ms != kUntilOutput) {
      const quint32 waited = ticks_since(start);
      if (waited >= static_cast<quint32>(ms)) break;
      left = ms - static_cast<int>(waited);
    }
    // Asleep until then: a stop request and new output write the eventfd.
    pollfd wait{wake_fd_, POLLIN, 0};
    ::poll(&wait, 1, left);
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    if (ms == kUntilOutput && ring_buff_count(file_buf) > 0) break;
  }
  return stop_request;
}

void file_stream::post(std::function<void()> call) {
  // Queued to this object, so nothing runs once it is gone.
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void file_stream::post_log(const QString &text, event_kind kind) {
  post([this, text, kind] { emit log(text, kind); });
}

void file_stream::notify_input() {
  if (input_notice_queued_.exchange(true)) return;
  post([this] {
    // Cleared before the owner reads, so that bytes stored from here on
    // bring another notice. An exchange, not a store: it pairs with the
    // worker's, so every byte stored before that one is seen.
    input_notice_queued_.exchange(false);
    emit input_available(id_);
  });
}

void file_stream::device_failed(const QString &line, const QString &why, bool news) {
  if (!failing_) sent_since_failure_ = 0;
  failing_ = true;
  if (!owner_reports_failures) {
    if (news) post_log(line, seError);
    return;
  }
  const int generation = generation_;
  post([this, generation, why] {
    if (generation == generation_) emit failed(why);
  });
}

void file_stream::check_working_again() {
  // A device that opens again with nothing to write works as well as one
  // that took the bytes; one that failed a write must take some first.
  if (!failing_ || ring_buff_count(file_buf) > 0 || (sent_since_failure_ == 0 && !open_failed_)) return;
  failing_ = false;
  if (!owner_reports_failures) return;
  const int generation = generation_;
  const qint64 sent = sent_since_failure_;
  post([this, generation, sent] {
    if (generation == generation_) emit working_again(sent);
  });
}

void file_stream::notify_status(bool opened) {
  const int generation = generation_;
  post([this, generation, opened] {
    // A stopped or replaced worker's notice would override the new state.
    if (generation == generation_) emit port_status(id_, opened);
  });
}

std::optional<int> port_open_mode(const QString &path, QString &why) {
  if (path.isEmpty()) {
    why = QString("no path is given; ") + kPathNeeded;
    return std::nullopt;
  }
  if (path.startsWith(kWindowsDevicePrefix)) {
    why = QString("it is a Windows device name; ") + kPathNeeded;
    return std::nullopt;
  }
  const QByteArray name = QFile::encodeName(path);
  struct stat info {};
  if (::stat(name.constData(), &info) != 0) {
    why = system_error(errno);
    return std::nullopt;
  }
  if (S_ISDIR(info.st_mode)) {
    why = system_error(EISDIR);
    return std::nullopt;
  }
  // A plain file only takes output, appended: reading it back would hand
  // the printed bytes to the POS as printer replies.
  const bool plain = S_ISREG(info.st_mode);
  if (::access(name.constData(), plain ? W_OK : R_OK | W_OK) != 0) {
    why = system_error(errno);
    return std::nullopt;
  }
  return plain ? (O_WRONLY | O_APPEND) : O_RDWR;
}

int file_stream::open_path(const QString &path, QString &error) {
  const std::optional<int> access = port_open_mode(path, error);
  if (!access) return -1;
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), *access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = system_error(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = system_error(errno);
    ::close(fd);
    return -1;
  }
  if (::isatty(fd) && !setup_serial(fd, active_line_)) {
    error = system_error(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void file_stream::apply_flow(int fd, bool &lowered) {
  const bool full = ring_buff_count(inpt_buf) >= kFlowStopBytes;
  if (full == lowered) return;
  int lines = TIOCM_RTS | TIOCM_DTR;
  ioctl(fd, full ? TIOCMBIC : TIOCMBIS, &lines);
  lowered = full;
}

// Reads and writes until a stop (false), an error (false) or, for an
// output-only device, an idle close (true).
bool file_stream::serve(int fd, const QString &shown_path, bool serial) {
  const bool readable = !unidirectional && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
  bool lowered = false;
  bool read_error = false;
  quint32 read_error_time = 0;
  quint32 last_write = get_ticks();
  std::array<uint8_t, kChunkBytes> chunk{};
  for (;;) {
    const bool read_paused = read_error && ticks_since(read_error_time) < kReadErrorPauseMs;
    const bool may_read = readable && !read_paused && ring_buff_free(inpt_buf) > 0;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, 0, 0}};
    if (may_read) fds[1].events |= POLLIN;
    if (ring_buff_count(file_buf) > 0) fds[1].events |= POLLOUT;
    // Asleep until the device, new output or a stop wakes it, unless a
    // pause kept by the clock ends first. The owner empties a full input
    // ring without a wake: that ring is looked at again soon.
    int wait_ms = -1;
    const auto until = [&wait_ms](qint64 ms) {
      const int bounded = static_cast<int>(std::clamp<qint64>(ms, 0, kReadErrorPauseMs));
      wait_ms = wait_ms < 0 ? bounded : std::min(wait_ms, bounded);
    };
    if (readable && (ring_buff_free(inpt_buf) == 0 || lowered)) until(kWaitMs);
    if (readable && read_paused) until(qint64{kReadErrorPauseMs} - ticks_since(read_error_time));
    if (unidirectional && ring_buff_count(file_buf) == 0) until(qint64{kIdleCloseMs} + 1 - ticks_since(last_write));
    ::poll(fds, 2, wait_ms);
    uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t woken = ::read(wake_fd_, &wakes, sizeof wakes);
    if (stop_request) {
      // What the device holds now is taken first: a pty let go by its
      // last reader drops it.
      if (readable) take_waiting_input(fd);
      post_log(shown_path + " I/O thread stopping", seInfo);
      return false;
    }
    if (serial) apply_flow(fd, lowered);

    if (may_read && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const std::size_t room = static_cast<std::size_t>(ring_buff_free(inpt_buf));
      const ssize_t n = ::read(fd, chunk.data(), std::min(room, chunk.size()));
      if (n > 0) {
        if (read_error) post_log(shown_path + " read/write ok", seInfo);
        read_error = false;
        for (ssize_t i = 0; i < n; ++i) ring_buff_put(inpt_buf, chunk[static_cast<std::size_t>(i)]);
        if (serial) apply_flow(fd, lowered);
        notify_input();
      } else if (n < 0 && errno == EINVAL) {
        if (!read_error) {
          post_log("Error: Invalid Function (" + shown_path + " " + QString::number(fd) + ")", seError);
        }
        read_error = true;
        read_error_time = get_ticks();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        const QString error = n == 0 ? QString("closed") : system_error(errno);
        open_failed_ = false;
        device_failed(shown_path + " " + error, "reading " + shown_path + ": " + error, true);
        return false;
      }
    }

    while (ring_buff_count(file_buf) > 0) {
      const int32_t tail = file_buf.tail.load(std::memory_order_relaxed);
      const int32_t head = file_buf.head.load(std::memory_order_acquire);
      const int32_t run = head > tail ? head - tail : ring_buff::kPlaces - tail;
      const ssize_t n = ::write(fd, file_buf.data.data() + tail, static_cast<std::size_t>(run));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n <= 0) {
        const QString error = system_error(errno);
        open_failed_ = false;
        device_failed(shown_path + " " + error, "writing " + shown_path + ": " + error, true);
        return false;  // the bytes stay queued for the device opened again
      }
      file_buf.tail.store((tail + static_cast<int32_t>(n)) % ring_buff::kPlaces, std::memory_order_release);
      last_write = get_ticks();
      if (failing_) sent_since_failure_ += n;
    }
    check_working_again();
    if (unidirectional && ring_buff_count(file_buf) == 0 && ticks_since(last_write) > kIdleCloseMs) return true;
  }
}

void file_stream::take_waiting_input(int fd) {
  std::array<uint8_t, kChunkBytes> chunk{};
  bool taken = false;
  for (int32_t room; (room = ring_buff_free(inpt_buf)) > 0;) {
    const ssize_t n = ::read(fd, chunk.data(), std::min(static_cast<std::size_t>(room), chunk.size()));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) ring_buff_put(inpt_buf, chunk[static_cast<std::size_t>(i)]);
    taken = true;
  }
  if (taken) notify_input();
  // At a stop that takes the input, what the ring has no room for.
  if (take_last_input_) read_last_input(fd);
}

void file_stream::read_last_input(int fd) {
  std::array<char, kChunkBytes> chunk{};
  while (last_input_.size() < kLastInputBytes) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      last_input_.append(chunk.data(), n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nothing more now (EAGAIN), or the device has gone
    }
  }
}

void file_stream::run() {
  bool first = true;
  bool was_open = false;
  bool idle_closed = false;
  QString shown_path;  // as the log shows it
  file_index = -1;
  while (!stop_request) {
    int fd = -1;
    QString error;
    const int from = idle_closed ? std::max(0, file_index.load()) : 0;
    for (int i = from; i < active_names_.size() && fd < 0; ++i) {
      // A path comes from the settings: the log shows it as text from outside.
      shown_path = logged_text(active_names_[i]);
      if (first) post_log("Opening " + shown_path, seInfo);
      fd = open_path(active_names_[i], error);
      if (fd >= 0) file_index = i;
    }
    if (fd < 0) {
      const bool news = was_open || first;
      open_failed_ = true;
      device_failed("Error opening " + shown_path + " (" + error + ")", "cannot open " + shown_path + " (" + error + ")",
                    news);
      if (news) notify_status(false);
      file_index = -1;
      was_open = false;
      first = false;
      idle_closed = false;
      wait_stop(kReopenSteps * kReopenStepMs);
      continue;
    }
    if (!was_open || first) {
      notify_status(true);
      post_log("Opened " + shown_path + " ok", seInfo);
    }
    was_open = true;
    first = false;
    idle_closed = serve(fd, shown_path, ::isatty(fd) != 0);
    ::close(fd);
    if (idle_closed) {
      wait_stop(kUntilOutput);
    } else if (!stop_request) {
      wait_stop(kReopenStepMs);  // a device that fails at once is not opened in a tight loop
    }
  }
  post_log(shown_path + " I/O thread terminated", seInfo);
  file_started = false;
}
