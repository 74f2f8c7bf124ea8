// The upgrade beacon: while the engine runs on another machine and upgrades
// are allowed, the host announces itself once a minute with the text
// "ver:Win32" and its complemented CRC-16, low byte first, broadcast to
// UDP port 22270 of its subnet.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>
#include <functional>

#include "host/core/settings.h"

inline constexpr quint16 kBeaconPort = 22270;
inline constexpr quint8 kNoUpgrades = 2;

// The 11 bytes of one beacon.
QByteArray beacon_datagram();

class upgrade_beacon : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIntervalMs = 60000;

  // "broadcast" gives the address of the subnet the host's link is bound in.
  upgrade_beacon(const host_settings &settings, std::function<QString()> broadcast, QObject *parent = nullptr);

  // The port set-up: runs only while the engine is not local.
  void setup();
  void stop() { BeaconTimer.stop(); }
  bool running() const { return BeaconTimer.isActive(); }

 public slots:
  // One beacon, unless upgrades are off.
  void BeaconTimerTimer();

 private:
  const host_settings &settings_;
  std::function<QString()> broadcast_;
  QTimer BeaconTimer;
  QUdpSocket BeaconUDP;
};
