// Where the printer-side bytes go: one class per kind of output, chosen by
// the "outputprn" setting. The port set drains the printer ring into the
// current output; the output tells by signal when it can take more, what the
// printer answered and whether the printer is there.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <QThread>

#include "host/ports/ring_buff.h"
#include "host/core/settings.h"  // the output kinds
#include "host/core/sys_log.h"

class printer_output : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // (Re)opens what the output writes to, from the settings of the moment;
  // a port set-up calls it when the output is chosen or opened_with() changed.
  virtual void open() {}
  // Lets go of the device: another output was chosen, what it opens with
  // changed or the program ends.
  virtual void close() {}
  // The settings open() takes, as one text: a set-up opens the output again
  // only when they changed, since the printer's bytes wait meanwhile.
  virtual QString opened_with() const { return {}; }
  // Takes from "ring" what the output can take now.
  virtual void drain(ring_buff &ring, QIODevice *copy) = 0;
  // The engine's service tick and the 30 ms port check; poll() says
  // whether the check is to go on for it (an output waiting to open again).
  virtual void service() {}
  virtual bool poll() { return false; }
  // How the status window names the output.
  virtual QString description() const = 0;
  // The program ends: stops for good and hands back the bytes it took but
  // did not get to the printer, oldest first.
  virtual QByteArray take_unprinted() { return {}; }
  // How many bytes it took that the printer has not.
  virtual qint64 held() const { return 0; }
  // The program stops and no event loop runs: the printer gets up to "ms"
  // to take what the output holds. Where a thread of the output's own
  // writes to the printer, this only waits.
  virtual void write_out(int ms) { QThread::msleep(static_cast<unsigned long>(ms)); }

 signals:
  void log(const QString &text, event_kind kind);
  // Bytes the printer sent back, for the POS.
  void replies(const QByteArray &bytes);
  // The output can take more bytes now.
  void ready();
  // The printer's port opened (true) or could not be opened (false).
  void printer_ok(bool ok);
  // The printer could not be opened or written to ("why": what was tried
  // and what the system said); at every attempt that fails, for the owner
  // to sum them up.
  void failed(const QString &why);
  // After failures the printer has taken everything the output held:
  // "sent" bytes since the first failure.
  void writing_again(qint64 sent);

 protected:
  // One byte from the ring; every byte an output takes is also kept in the
  // output copy file when there is one.
  static bool take_byte(ring_buff &ring, QIODevice *copy, uint8_t &c) {
    if (!ring_buff_get(ring, c)) return false;
    if (copy != nullptr) copy->putChar(static_cast<char>(c));
    return true;
  }
};
