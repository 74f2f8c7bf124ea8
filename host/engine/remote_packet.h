// The datagram format of the link to an engine on another machine: the
// destination and source names, each ended by a 0 byte, a 32-bit header
// (type in bits 31..30, the reset bit 29, the id in bits 28..0), then for
// every type but the acknowledgement the message kind, the payload length,
// the payload's CRC-16 and the payload. Numbers are little-endian. Pure
// functions: nothing here keeps state.
#pragma once

#include <QByteArray>
#include <QtGlobal>

enum class packet_type : quint8 {
  message = 0,         // acknowledged and resent
  stream = 1,          // kind = stream number; an empty payload acknowledges
  ack = 2,             // of a message; ends after the header
  unacknowledged = 3,  // the ping and its answer
};

struct remote_packet {
  QByteArray destination;
  QByteArray source;
  packet_type type = packet_type::message;
  bool reset = false;
  quint32 id = 0;  // 29 bits
  quint16 kind = 0;
  QByteArray payload;
};

inline constexpr qsizetype kMaxPacketNames = 64;  // both names together
inline constexpr qsizetype kMinPacketName = 2;
inline constexpr qsizetype kMaxDatagram = 2000;
inline constexpr quint32 kPacketIdMask = 0x1FFFFFFF;
inline constexpr quint32 kPacketResetBit = 0x20000000;
inline constexpr int kPacketTypeShift = 30;
inline constexpr quint16 kCrcInitial = 0xFFFF;

// CRC-16/MCRF4XX (reflected polynomial 0x8408, no final complement) of the
// bytes, from kCrcInitial.
quint16 crc16_str(const QByteArray &bytes);
// The same update continued from "initial" over "count" 16-bit units, each
// contributing its low byte.
quint16 crc16_buf(quint16 initial, const char16_t *data, qsizetype count);

// The names and the header; empty when a name is empty or both together
// have more than kMaxPacketNames characters.
QByteArray build_packet(const QByteArray &destination, const QByteArray &source, quint32 id, bool reset,
                        packet_type type);
// The whole datagram (an acknowledgement ends after its header); empty when
// the names cannot be built.
QByteArray encode_packet(const remote_packet &packet);

// Why a datagram was refused; every check is made before a field is read.
enum class packet_fault { none, size, names, header, body, length, crc };

struct parsed_packet {
  packet_fault fault = packet_fault::none;
  remote_packet packet;
};

// Reads one datagram: at most kMaxDatagram bytes, two names of at least two
// characters, the header, and unless it is an acknowledgement the kind,
// length and CRC, a length within the bytes that follow and a matching CRC.
// Bytes after the payload are ignored.
parsed_packet parse_packet(const QByteArray &datagram);
