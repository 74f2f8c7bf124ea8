#include "watchdog/host_answers.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <QStringList>
#include <csignal>
#include <utility>

#include "host/core/global.h"
#include "host/platform/named_mutex.h"
#include "host/platform/paths.h"
#include "host/platform/x11_held_keyboards.h"

namespace {

// A request code the host answers with 0 at once.
constexpr char kNoRequest = 0;
constexpr int kAnswerBytes = 4;

QString seconds_text(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1) + " s"; }

pid_t listener_of(const QLocalSocket &socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

}  // namespace

host_answers::host_answers(timing intervals, std::string display, const hestrel_log &log,
                           std::function<void()> host_ended)
    : timing_(intervals), display_(std::move(display)), log_(log), host_ended_(std::move(host_ended)) {
  ask_timer_.setInterval(timing_.ask_ms);
  QObject::connect(&ask_timer_, &QTimer::timeout, this, [this] { ask(); });
}

void host_answers::watch() {
  if (ask_timer_.isActive()) return;
  silent_since_.start();
  ask_timer_.start();
}

void host_answers::stop_watching() {
  ask_timer_.stop();
  end_question();
  keyboards_given_back_ = silence_said_ = false;
}

void host_answers::ask() {
  if (question_) {
    look_at_silence();
    return;
  }
  question_ = std::make_unique<QLocalSocket>();
  QLocalSocket *question = question_.get();
  // A question let go of may still signal until it is deleted.
  QObject::connect(question, &QLocalSocket::connected, this, [this, question] {
    if (question_.get() != question) return;
    asked_host_ = listener_of(*question);
    question->write(QByteArray(1, kNoRequest) + QByteArray(4, '\0'));
  });
  QObject::connect(question, &QLocalSocket::readyRead, this, [this, question] {
    if (question_.get() == question && question->bytesAvailable() >= kAnswerBytes) answered();
  });
  QObject::connect(question, &QLocalSocket::errorOccurred, this, [this, question] {
    if (question_.get() == question) nobody_asked();
  });
  question->connectToServer(QString::fromStdString(
      platform::object_path(kRequestSocketName, kRequestSocketSuffix, platform::object_folder::existing)));
}

void host_answers::answered() {
  if (keyboards_given_back_ || silence_said_) {
    log_.write("The host answers again after " + seconds_text(silent_since_.elapsed()) +
               (keyboards_given_back_ ? "; it takes the keyboards again" : ""));
  }
  keyboards_given_back_ = silence_said_ = false;
  silent_since_.start();
  end_question();
}

// A host that ends, or does not listen yet, answers no question: that is
// no silence.
void host_answers::nobody_asked() {
  silent_since_.start();
  keyboards_given_back_ = silence_said_ = false;
  end_question();
}

// Deleted from the event loop: this may run inside its signal.
void host_answers::end_question() {
  if (question_) question_.release()->deleteLater();
  asked_host_ = 0;
}

void host_answers::look_at_silence() {
  const qint64 silent = silent_since_.elapsed();
  if (silent < timing_.give_back_keyboards_ms || asked_host_ <= 0) return;
  // A stop in order runs without an event loop for its bounded while.
  if (platform::mutex_exists(kStoppingMutexName)) return;
  if (!keyboards_given_back_ && !silence_said_) {
    const std::vector<int> devices = display_.empty() ? std::vector<int>{} : platform::give_back_held_keyboards(display_);
    QStringList numbers;
    for (const int device : devices) numbers << QString::number(device);
    log_.write("The host (pid " + QString::number(asked_host_) + ") has not answered for " + seconds_text(silent) +
               (devices.empty() ? QString(": it held no keyboard")
                                : ": the keyboards it held (input devices " + numbers.join(", ") +
                                      ") are given back to the desktop, so that keys reach the POS") +
               "; it is ended after " + seconds_text(timing_.end_host_ms) + " without an answer");
    keyboards_given_back_ = !devices.empty();
    silence_said_ = true;
  }
  if (silent < timing_.end_host_ms) return;
  const pid_t host = asked_host_;
  log_.write("The host (pid " + QString::number(host) + ") has not answered for " + seconds_text(silent) +
             ": it is ended (SIGKILL) and started again");
  kill(host, SIGKILL);
  stop_watching();
  host_ended_();
}
