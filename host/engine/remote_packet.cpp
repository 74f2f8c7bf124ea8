#include "host/engine/remote_packet.h"

#include <array>

namespace {

constexpr quint16 kPolynomial = 0x8408;

constexpr std::array<quint16, 256> make_table() {
  std::array<quint16, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = b;
    for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ kPolynomial : v >> 1;
    table[b] = static_cast<quint16>(v);
  }
  return table;
}

constexpr auto kCrcTable = make_table();

quint16 crc_update(quint16 crc, quint8 byte) {
  return static_cast<quint16>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF]);
}

void put_le(QByteArray &out, quint32 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

quint32 get_le(const QByteArray &in, qsizetype at, int bytes) {
  quint32 value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<quint32>(static_cast<quint8>(in[at + i])) << (8 * i);
  return value;
}

constexpr qsizetype kHeaderBytes = 4;
constexpr qsizetype kBodyHeadBytes = 8;  // kind, length, CRC

}  // namespace

quint16 crc16_str(const QByteArray &bytes) {
  quint16 crc = kCrcInitial;
  for (char c : bytes) crc = crc_update(crc, static_cast<quint8>(c));
  return crc;
}

quint16 crc16_buf(quint16 initial, const char16_t *data, qsizetype count) {
  quint16 crc = initial;
  for (qsizetype i = 0; i < count; ++i) crc = crc_update(crc, static_cast<quint8>(data[i] & 0xFF));
  return crc;
}

QByteArray build_packet(const QByteArray &destination, const QByteArray &source, quint32 id, bool reset,
                        packet_type type) {
  if (destination.isEmpty() || source.isEmpty() || destination.size() + source.size() > kMaxPacketNames) {
    return {};
  }
  QByteArray out = destination;
  out.append('\0');
  out.append(source);
  out.append('\0');
  quint32 header = (id & kPacketIdMask) | (static_cast<quint32>(type) << kPacketTypeShift);
  if (reset) header |= kPacketResetBit;
  put_le(out, header, 4);
  return out;
}

QByteArray encode_packet(const remote_packet &packet) {
  QByteArray out = build_packet(packet.destination, packet.source, packet.id, packet.reset, packet.type);
  if (out.isEmpty() || packet.type == packet_type::ack) return out;
  put_le(out, packet.kind, 2);
  put_le(out, static_cast<quint32>(packet.payload.size()), 4);
  put_le(out, crc16_str(packet.payload), 2);
  return out + packet.payload;
}

parsed_packet parse_packet(const QByteArray &datagram) {
  parsed_packet result;
  const auto refuse = [&result](packet_fault fault) {
    result.fault = fault;
    return result;
  };
  if (datagram.isEmpty() || datagram.size() > kMaxDatagram) return refuse(packet_fault::size);
  const qsizetype destination_end = datagram.indexOf('\0');
  if (destination_end < kMinPacketName) return refuse(packet_fault::names);
  const qsizetype source_end = datagram.indexOf('\0', destination_end + 1);
  if (source_end < 0 || source_end - destination_end - 1 < kMinPacketName) return refuse(packet_fault::names);
  qsizetype at = source_end + 1;
  if (datagram.size() - at < kHeaderBytes) return refuse(packet_fault::header);
  remote_packet &packet = result.packet;
  packet.destination = datagram.left(destination_end);
  packet.source = datagram.mid(destination_end + 1, source_end - destination_end - 1);
  const quint32 header = get_le(datagram, at, 4);
  at += kHeaderBytes;
  packet.type = static_cast<packet_type>(header >> kPacketTypeShift);
  packet.reset = (header & kPacketResetBit) != 0;
  packet.id = header & kPacketIdMask;
  if (packet.type == packet_type::ack) return result;
  if (datagram.size() - at < kBodyHeadBytes) return refuse(packet_fault::body);
  packet.kind = static_cast<quint16>(get_le(datagram, at, 2));
  const quint32 length = get_le(datagram, at + 2, 4);
  const quint16 crc = static_cast<quint16>(get_le(datagram, at + 6, 2));
  at += kBodyHeadBytes;
  if (length > static_cast<quint32>(datagram.size() - at)) return refuse(packet_fault::length);
  packet.payload = datagram.mid(at, static_cast<qsizetype>(length));
  if (crc16_str(packet.payload) != crc) return refuse(packet_fault::crc);
  return result;
}
