#include "host/windows/usock.h"

#include <QNetworkInterface>

namespace {
constexpr char kNoMask[] = "255.255.255.255";
}  // namespace

QStringList local_ipv4_addresses() {
  QStringList addresses;
  for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) addresses << address.toString();
  }
  return addresses;
}

QString get_subnet_mask(const QString &address) {
  for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.protocol() == QAbstractSocket::IPv4Protocol && ip.toString() == address) return entry.netmask().toString();
    }
  }
  return kNoMask;
}
