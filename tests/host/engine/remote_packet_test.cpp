// The remote-engine datagram format: its CRC, the layout byte by byte, the
// datagrams it refuses and a fuzz loop over random and damaged datagrams.
#include <gtest/gtest.h>

#include <random>

#include "host/engine/remote_packet.h"

namespace {

QByteArray bytes(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out.append(static_cast<char>(v));
  return out;
}

TEST(RemotePacket, CrcCheckValueAndItsContinuationOverWideText) {
  EXPECT_EQ(crc16_str("123456789"), 0x6F91);
  const char16_t text[] = u"123456789";
  EXPECT_EQ(crc16_buf(kCrcInitial, text, 9), 0x6F91);
  EXPECT_EQ(crc16_buf(crc16_buf(kCrcInitial, text, 4), text + 4, 5), 0x6F91);
  // Only the low byte of each unit counts.
  const char16_t wide[] = {0x4131, 0x0032};
  EXPECT_EQ(crc16_buf(kCrcInitial, wide, 2), crc16_str("12"));
}

TEST(RemotePacket, LayoutIsLittleEndianAfterTheTwoNames) {
  const remote_packet packet{"SLAVE7", "POS7", packet_type::message, true, 0x123456, 6, "ab"};
  const quint16 crc = crc16_str("ab");
  const QByteArray expected = QByteArray("SLAVE7") + '\0' + "POS7" + '\0' +
                              bytes({0x56, 0x34, 0x12, 0x20, 6, 0, 2, 0, 0, 0, crc & 0xFF, crc >> 8}) + "ab";
  EXPECT_EQ(encode_packet(packet), expected);
  const QByteArray ack = encode_packet({"SLAVE7", "POS7", packet_type::ack, false, 5, 9, "ignored"});
  EXPECT_EQ(ack, QByteArray("SLAVE7") + '\0' + "POS7" + '\0' + bytes({5, 0, 0, 0x80}));

  for (const remote_packet &sent : {packet, remote_packet{"POS12", "SLAVE12", packet_type::stream, false, 8191, 1, {}},
                                    remote_packet{"AB", "CD", packet_type::unacknowledged, false, 0, 2, "PONGv1 x y"}}) {
    const parsed_packet got = parse_packet(encode_packet(sent));
    ASSERT_EQ(got.fault, packet_fault::none);
    EXPECT_EQ(got.packet.destination, sent.destination);
    EXPECT_EQ(got.packet.source, sent.source);
    EXPECT_EQ(got.packet.type, sent.type);
    EXPECT_EQ(got.packet.reset, sent.reset);
    EXPECT_EQ(got.packet.id, sent.id);
    EXPECT_EQ(got.packet.kind, sent.kind);
    EXPECT_EQ(got.packet.payload, sent.payload);
  }
}

TEST(RemotePacket, NamesMustFitTogether) {
  EXPECT_TRUE(build_packet("", "POS1", 1, false, packet_type::message).isEmpty());
  EXPECT_TRUE(build_packet("SLAVE1", "", 1, false, packet_type::message).isEmpty());
  EXPECT_FALSE(build_packet(QByteArray(32, 'a'), QByteArray(32, 'b'), 1, false, packet_type::message).isEmpty());
  EXPECT_TRUE(build_packet(QByteArray(33, 'a'), QByteArray(32, 'b'), 1, false, packet_type::message).isEmpty());
}

TEST(RemotePacket, RefusedDatagramsSayWhy) {
  const QByteArray good = encode_packet({"POS1", "SLAVE1", packet_type::message, false, 3, 1, "hello"});
  QByteArray bad_crc = good;
  bad_crc[bad_crc.size() - 1] = 'x';
  QByteArray long_length = good;
  long_length[good.indexOf("hello") - 6] = 6;  // one byte more than follows
  QByteArray biggest = encode_packet({"POS1", "SLAVE1", packet_type::message, false, 3, 1, {}});
  biggest = encode_packet({"POS1", "SLAVE1", packet_type::message, false, 3, 1, QByteArray(2000 - biggest.size(), 'z')});
  ASSERT_EQ(biggest.size(), 2000);
  const struct {
    const char *name;
    QByteArray datagram;
    packet_fault fault;
  } cases[] = {
      {"good", good, packet_fault::none},
      {"2000 bytes", biggest, packet_fault::none},
      {"2001 bytes", biggest + 'z', packet_fault::size},
      {"empty", {}, packet_fault::size},
      {"one-letter destination", QByteArray("P\0SLAVE1\0", 9) + bytes({0, 0, 0, 0x80}), packet_fault::names},
      {"no end of the source", QByteArray("POS1\0SLAVE1", 11), packet_fault::names},
      {"one-letter source", QByteArray("POS1\0S\0", 7) + bytes({0, 0, 0, 0x80}), packet_fault::names},
      {"short header", QByteArray("POS1\0SLAVE1\0", 12) + bytes({0, 0, 0}), packet_fault::header},
      {"short body", good.left(good.indexOf("hello") - 1), packet_fault::body},
      {"length past the end", long_length, packet_fault::length},
      {"wrong crc", bad_crc, packet_fault::crc},
      {"ack without body", QByteArray("POS1\0SLAVE1\0", 12) + bytes({0, 0, 0, 0x80}), packet_fault::none},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_packet(c.datagram).fault, c.fault) << c.name;
}

// Whatever a datagram holds, reading it stays inside it, and what is read
// as good is exactly what the datagram begins with.
TEST(RemotePacket, FuzzedDatagramsAreReadWithinTheirBytesOrRefused) {
  std::mt19937 random(20240607);
  const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    QByteArray datagram;
    if (round % 2 == 0) {
      QByteArray payload(pick(40), '\0');
      for (char &c : payload) c = static_cast<char>(random());
      datagram = encode_packet({"POS1", "SLAVE1", static_cast<packet_type>(pick(4)), pick(2) == 1,
                                static_cast<quint32>(random()), static_cast<quint16>(random()), payload});
      for (int flips = pick(4); flips > 0; --flips) datagram[pick(datagram.size())] = static_cast<char>(random());
      if (pick(4) == 0) datagram.truncate(pick(datagram.size() + 1));
    } else {
      datagram.resize(pick(64));
      for (char &c : datagram) c = static_cast<char>(pick(4) == 0 ? 0 : random());
    }
    const parsed_packet got = parse_packet(datagram);
    if (got.fault != packet_fault::none) continue;
    ++accepted;
    ASSERT_TRUE(datagram.startsWith(encode_packet(got.packet))) << datagram.toHex().toStdString();
  }
  EXPECT_GT(accepted, 10000);
}

}  // namespace
