#include "host/platform/serial_device_map.h"

#include "host/platform/paths.h"
#include "host/platform/registry_key.h"

namespace platform {

serial_device_map serial_device_map::read(const QString &path) {
  const QString file = path.isEmpty() ? QString::fromStdString(serial_map_file()) : path;
  const std::optional<registry_key> key = registry_key::open_read_only(file);
  if (!key) return {};
  std::vector<entry> entries;
  for (const QString &name : key->names()) {
    const std::optional<registry_value> value = key->value(name);
    // A port name is text; anything else is not a port.
    if (value && value->type == value_type::text) entries.push_back({name, value->text});
  }
  return serial_device_map(std::move(entries));
}

std::optional<serial_device_map::entry> serial_device_map::find_port(const QString &port) const {
  const QString wanted = port.toUpper();
  for (const entry &e : entries_) {
    if (e.port.toUpper() == wanted) return e;
  }
  return std::nullopt;
}

std::optional<QString> serial_device_map::port_of_device(const QString &device) const {
  for (const entry &e : entries_) {
    if (e.device.compare(device, Qt::CaseInsensitive) == 0) return e.port;
  }
  return std::nullopt;
}

}  // namespace platform
