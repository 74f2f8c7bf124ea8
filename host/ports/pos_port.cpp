#include "host/ports/pos_port.h"

#include <QRegularExpression>

QString getPOSportname(const QString &inputdev, const platform::serial_device_map &map) {
  if (inputdev.isEmpty()) return "Disabled";
  const std::optional<platform::serial_device_map::entry> own = map.find_port(inputdev);
  if (!own) return "No port";
  const QString prefix = kVirtualPairPrefix;
  if (!own->device.startsWith(prefix)) return "(" + inputdev + ")";
  const QString rest = own->device.mid(prefix.size());
  const QString side = rest.left(1) == "1" ? "2" : "1";
  const std::optional<QString> partner = map.port_of_device(prefix + side + rest.mid(1));
  return partner ? *partner : QString("No POS port");
}

QString printer_port_name(const std::string &device) {
  QString port = QString::fromStdString(device);
  if (port.endsWith(':')) port.chop(1);
  static const QRegularExpression address("^[A-Za-z][A-Za-z0-9+.-]*:(?://)?([^?#]+)");
  const QRegularExpressionMatch match = address.match(port);
  return match.hasMatch() ? match.captured(1) : port;
}

bool printer_on_pos_port(const std::string &device, const QString &pos_port) {
  const QString port = printer_port_name(device);
  return !port.isEmpty() && port.compare(pos_port, Qt::CaseInsensitive) == 0;
}
