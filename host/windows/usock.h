// The machine's own IPv4 addresses and their subnet masks, for the binding
// address of the host's UDP traffic.
#pragma once

#include <QString>
#include <QStringList>

// The IPv4 addresses of this machine's interfaces, in dotted form.
QStringList local_ipv4_addresses();

// The netmask of the interface whose address, in dotted form, equals
// "address" exactly; "255.255.255.255" when no interface has it.
QString get_subnet_mask(const QString &address);
