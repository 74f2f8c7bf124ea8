// The service messages as a site controller builds and reads them, from
// their byte layout, for the tests over the site link.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bsp/crc.h"
#include "common/bytes.h"
#include "support/object.h"

namespace sitepeer {

constexpr uint16_t T_SEND = 0x7000, T_SEND_ACK = 0x7001, T_RESPONSE = 0x7002, T_ENQUIRE = 0x7003,
                   T_REPORT = 0x7004, T_REPORT_ACK = 0x7005;

inline uint32_t le32_at(const std::string &s, size_t at) {
  return get_le32(reinterpret_cast<const uint8_t *>(s.data()) + at);
}
inline uint16_t le16_at(const std::string &s, size_t at) {
  return get_le16(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

struct Send {
  uint32_t trace;
  int32_t priority, target;
  std::string method, logical;
  uint16_t year;
  uint8_t mon, mday, hour, min, sec;
  uint32_t lifetime, tag, modifiers;
  std::string payload;
};

// What a server needs to read a SEND: version 1, and its texts' sizes
// within the message.
inline bool readable_send(const std::string &m) {
  if (m.size() < 36 || m[0] != 1) return false;
  auto method_sz = static_cast<int16_t>(le16_at(m, 13));
  auto logical_sz = static_cast<int16_t>(le16_at(m, 26));
  return method_sz >= 0 && logical_sz >= 0 &&
         36u + static_cast<size_t>(method_sz) + static_cast<size_t>(logical_sz) <= m.size();
}

// A SEND's fields; all empty when the message is no SEND a server can read.
inline Send parse_send(const std::string &m) {
  Send s{};
  if (!readable_send(m)) return s;
  s.trace = le32_at(m, 1);
  s.priority = static_cast<int32_t>(le32_at(m, 5));
  s.target = static_cast<int32_t>(le32_at(m, 9));
  uint16_t method_sz = le16_at(m, 13);
  s.year = le16_at(m, 15);
  s.mon = m[17], s.mday = m[18], s.hour = m[19], s.min = m[20], s.sec = m[21];
  s.lifetime = le32_at(m, 22);
  uint16_t logical_sz = le16_at(m, 26);
  s.tag = le32_at(m, 28);
  s.modifiers = le32_at(m, 32);
  size_t at = 36;
  if (method_sz) s.method = m.substr(at, method_sz - 1u);
  at += method_sz;
  if (logical_sz) s.logical = m.substr(at, logical_sz - 1u);
  at += logical_sz;
  s.payload = m.substr(at);
  return s;
}

// The SENDs of `method` among messages that reached the server (each with a
// `type` and a `payload`), in their order.
template <class Messages>
std::vector<Send> sends_named(const Messages &messages, const std::string &method) {
  std::vector<Send> out;
  for (const auto &m : messages) {
    if (m.type != T_SEND) continue;
    Send s = parse_send(m.payload);
    if (s.method == method) out.push_back(s);
  }
  return out;
}

inline std::string service_header(uint32_t trace) { return std::string(1, '\x01') + le32_bytes(trace); }

// A SEND of `method` at 2026-03-04 05:06:07, with no logical id and no payload.
inline std::string send_message(uint32_t trace, const std::string &method) {
  std::string m = service_header(trace);
  append_le32(m, 0);  // priority
  append_le32(m, 1);  // target
  append_le16(m, static_cast<uint16_t>(method.size() + 1));
  append_le16(m, 2026);
  m += std::string("\x03\x04\x05\x06\x07", 5);
  append_le32(m, 0);  // lifetime
  append_le16(m, 0);  // logical id size
  append_le32(m, 0);  // tag
  append_le32(m, 0x10);  // persistent
  return m + method + '\0';
}

// A file of the engine's store of requests: the bytes and their complemented
// FCS-16, low byte first.
inline std::string stored_file(const std::string &message) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(message.data());
  auto check = static_cast<uint16_t>(~crc_calculate(CRC_INIT, bytes, static_cast<uint32_t>(message.size())));
  std::string file = message;
  append_le16(file, check);
  return file;
}

inline std::string send_ack(uint32_t trace, uint8_t result) { return service_header(trace) + std::string(1, char(result)); }

inline std::string response(uint32_t trace, int32_t track, uint8_t status, const std::string &payload = "",
                     const std::vector<std::string> &texts = {}, bool present = false) {
  std::string r = service_header(trace) + le32_bytes(static_cast<uint32_t>(track));
  r += static_cast<char>(status);
  r += static_cast<char>(present ? 1 : 0);
  std::string body;
  for (int i = 0; i < 3; ++i) {
    std::string t = i < static_cast<int>(texts.size()) ? texts[i] : "";
    append_le16(r, static_cast<uint16_t>(t.empty() ? 0 : t.size() + 1));
    if (!t.empty()) body += t + '\0';
  }
  return r + body + payload;
}

inline std::string encoded(object_t *v) {
  uint32_t len = 0;
  object_serialize(v, nullptr, &len);
  std::string s(len, '\0');
  object_serialize(v, reinterpret_cast<uint8_t *>(s.data()), &len);
  object_destroy(v);
  return s;
}

struct Report {
  uint32_t tran;
  std::vector<std::pair<uint32_t, int>> items;
};

inline Report parse_report(const std::string &p) {
  Report r{le32_at(p, 0), {}};
  int16_t count = static_cast<int16_t>(le16_at(p, 4));
  for (int i = 0; i < count; ++i) r.items.emplace_back(le32_at(p, 6 + 5 * i), static_cast<int8_t>(p[10 + 5 * i]));
  return r;
}

}  // namespace sitepeer
