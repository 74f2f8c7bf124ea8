#include "host/engine/upgrade_beacon.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <utility>

#include "host/engine/remote_packet.h"

namespace {
constexpr char16_t kBeaconText[] = u"ver:Win32";
}

QByteArray beacon_datagram() {
  constexpr qsizetype length = std::size(kBeaconText) - 1;
  const quint16 crc = static_cast<quint16>(~crc16_buf(kCrcInitial, kBeaconText, length));
  QByteArray datagram = QString::fromUtf16(kBeaconText, length).toLatin1();
  datagram.append(static_cast<char>(crc & 0xFF));
  datagram.append(static_cast<char>(crc >> 8));
  return datagram;
}

upgrade_beacon::upgrade_beacon(const host_settings &settings, std::function<QString()> broadcast, QObject *parent)
    : QObject(parent), settings_(settings), broadcast_(std::move(broadcast)) {
  BeaconTimer.setInterval(kIntervalMs);
  QObject::connect(&BeaconTimer, &QTimer::timeout, this, &upgrade_beacon::BeaconTimerTimer);
  // Nothing is expected back: whatever arrives is read and dropped.
  QObject::connect(&BeaconUDP, &QUdpSocket::readyRead, this, [this] {
    while (BeaconUDP.hasPendingDatagrams()) BeaconUDP.receiveDatagram(0);
  });
}

void upgrade_beacon::setup() {
  BeaconTimer.stop();
  BeaconUDP.close();
  if (!settings_.slave_local) BeaconTimer.start();
}

void upgrade_beacon::BeaconTimerTimer() {
  if (settings_.upgradepolicy == kNoUpgrades) return;
  BeaconUDP.writeDatagram(beacon_datagram(), QHostAddress(broadcast_()), kBeaconPort);
}
