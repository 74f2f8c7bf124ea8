// The machine's serial device map, read only: each value's name is a device
// object ("\Device\com0com10" for one end of a virtual port pair, another
// name for a physical port), its text the port name the device is known by
// (a name such as "COM54" or a device path such as a pty's). It is kept in
// a file in the form of a registry export (see registry_key.h):
//   "\\Device\\com0com10"="/run/pos/host-port"
#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace platform {

class serial_device_map {
 public:
  struct entry {
    QString device;
    QString port;
  };

  serial_device_map() = default;
  explicit serial_device_map(std::vector<entry> entries) : entries_(std::move(entries)) {}

  // The map in "path" ($TAVOLY_SERIAL_MAP or its default when empty); an
  // empty map when the file is missing, unreadable or malformed.
  static serial_device_map read(const QString &path = {});

  // The first entry whose port name is "port", compared upper-cased.
  std::optional<entry> find_port(const QString &port) const;
  // The port name registered for a device object (names ignore case).
  std::optional<QString> port_of_device(const QString &device) const;

  const std::vector<entry> &entries() const { return entries_; }

 private:
  std::vector<entry> entries_;
};

}  // namespace platform
