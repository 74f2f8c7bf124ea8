// The port the POS prints to. The POS writes to one end of a virtual port
// pair and the host reads the other; the pair's two device objects are
// "\Device\com0com" + "1" or "2" + the pair number in the serial device map.
#pragma once

#include <QString>
#include <string>

#include "host/platform/serial_device_map.h"

inline constexpr char kVirtualPairPrefix[] = "\\Device\\com0com";

// The port name of the POS's own end for the host's input device
// "inputdev": "Disabled" when there is none, "No port" when the map does
// not know it, "(" + inputdev + ")" when it is not a virtual pair's end,
// "No POS port" when the pair's other end is not registered.
QString getPOSportname(const QString &inputdev, const platform::serial_device_map &map);

// The port a print queue's device names: one trailing ":" removed, then a
// device address ("serial:/dev/pts/3?baud=9600", "file:///dev/pts/3") cut
// down to its path.
QString printer_port_name(const std::string &device);

// Whether a print queue's device is the POS's own port "pos_port" (as
// getPOSportname gives it), ignoring case.
bool printer_on_pos_port(const std::string &device, const QString &pos_port);
