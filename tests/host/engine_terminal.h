// Pieces of a terminal with the real engine for one test: its
// configuration image in the test's data directory, free loopback ports
// for the host's sockets, and datagrams to them.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QUdpSocket>
#include <filesystem>
#include <fstream>
#include <type_traits>
#include <vector>

#include "common/escpos_table.h"
#include "imagebuild/imagebuild.h"

namespace hosttest {

// data/config.img: the receipt printer's tables, then the files given
// (triggers, data blocks, GUIDs), as the engine loads it at start.
inline void write_engine_config(const std::filesystem::path &data_dir, std::vector<imagebuild::ImageFile> files) {
  std::filesystem::create_directories(data_dir / "data");
  files.insert(files.begin(), {{"/control.rfs", escpos::receipt_printer_table()}, {"/um_437", escpos::pc437_map_table()}});
  std::ofstream(data_dir / "data/config.img", std::ios::binary)
      << imagebuild::stored_config(imagebuild::build_image(files), 1);
}

// A loopback port no socket of this kind holds now.
template <typename Server>
quint16 free_port() {
  Server probe;
  if constexpr (std::is_same_v<Server, QTcpServer>) {
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  } else {
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
  }
}

// One datagram from this machine, as a local program sends an event.
inline void send_datagram(quint16 port, const QByteArray &datagram) {
  QUdpSocket sender;
  sender.writeDatagram(datagram, QHostAddress::LocalHost, port);
}

}  // namespace hosttest
