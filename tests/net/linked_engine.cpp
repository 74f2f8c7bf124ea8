#include "linked_engine.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/in_process_engine.h"

LinkedEngine::LinkedEngine(enginehost::Options options, bool loaded) {
  addr_ = sitepeer::fresh_addresses();
  server_ = std::make_unique<sitepeer::Peer>(addr_.server);
  server_address_ = ntohl(inet_addr(addr_.server.c_str()));
  options.net_bind = addr_.engine;
  host_ = std::make_unique<enginehost::EngineHost>(options);
  if (!loaded) {
    host_->use_exports(linked_exports());
  }
  host_->start();
}

void LinkedEngine::run(uint32_t ms) {
  uint32_t until = host_->now() + ms;
  while (static_cast<int32_t>(until - host_->now()) > 0) {
    // A datagram that did not come within the wait is not waited for again.
    if (host_->datagrams_received() < sent_to_engine_ && !host_->datagram_waiting(kDeliveryWaitMs)) {
      sent_to_engine_ = host_->datagrams_received();
    }
    host_->step();
    const auto &sends = host_->datagrams();
    const auto &ports = host_->opened_ports();
    for (; engine_sends_seen_ < sends.size(); ++engine_sends_seen_) {
      const enginehost::Datagram &d = sends[engine_sends_seen_];
      if (d.addr == server_address_ && d.toport == sitepeer::SITE_PORT &&
          std::find(ports.begin(), ports.end(), d.fromport) != ports.end()) {
        ++sent_to_server_;
      }
    }
    take_from_engine();
    while (server_received_ < sent_to_server_ && server_->wait_readable(kDeliveryWaitMs)) take_from_engine();
    server_received_ = std::max(server_received_, sent_to_server_);
  }
}

void LinkedEngine::take_from_engine() {
  for (std::string &d : server_->receive()) {
    ++server_received_;
    if (sitepeer::is_ping(d)) {
      ++pings;
      if (answer_pings) to_engine(sitepeer::pong());
    } else if (service_traffic(d)) {
      service.push_back(std::move(d));
    } else {
      sent.push_back(std::move(d));
    }
  }
}

namespace {
uint16_t le16_at(const std::string &s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
bool service_type(uint16_t type) { return type >= 0x7000 && type <= 0x7005; }
}  // namespace

void LinkedEngine::take_service_message(const std::string &msg) {
  if (msg.size() < 4) return;
  service_messages.push_back({le16_at(msg, 0), msg.substr(4, le16_at(msg, 2))});
}

// Service traffic is acknowledged at once; a packet seen again (its
// acknowledgement lost) is acknowledged again and not taken twice.
bool LinkedEngine::service_traffic(const std::string &datagram) {
  sitepeer::Packet p = sitepeer::parse(datagram);
  if (p.is_ack || p.id == 0) return false;
  auto piece = std::find_if(service_pieces_.begin(), service_pieces_.end(),
                            [&](const auto &s) { return s.first == p.unique; });
  bool service_message;
  if (!p.is_fragment)
    service_message = service_type(p.type);
  else if (p.number == 1 && p.body.size() >= 2)
    service_message = service_type(le16_at(p.body, 0)) || piece != service_pieces_.end();
  else
    service_message = piece != service_pieces_.end();
  if (!service_message) return false;
  to_engine(sitepeer::ack(p.id));
  if (std::find(service_ids_.begin(), service_ids_.end(), p.id) != service_ids_.end()) return true;
  service_ids_.push_back(p.id);
  if (service_ids_.size() > 64) service_ids_.erase(service_ids_.begin());
  if (!p.is_fragment) {
    take_service_message(p.body);
  } else if (p.number == 1) {
    if (piece != service_pieces_.end()) service_pieces_.erase(piece);
    service_pieces_.emplace_back(p.unique, p.body);
  } else {
    piece->second += p.body;
    if (p.number == 0) {
      take_service_message(piece->second);
      service_pieces_.erase(piece);
    }
  }
  return true;
}

void LinkedEngine::bring_up(uint16_t trans_id, uint16_t frag_id) {
  to_engine(sitepeer::ping());
  run(50);
  to_engine(sitepeer::registered(0, 0));
  service_ids_.clear();
  run(500);  // the engine's uploads on link-up go by
  to_engine(sitepeer::registered(trans_id, frag_id));
  service_ids_.clear();  // the engine numbers its packets afresh
  run(50);
  sent.clear();
  acked = 0;
}

void LinkedEngine::ack_all() {
  for (; acked < sent.size(); ++acked) {
    sitepeer::Packet p = sitepeer::parse(sent[acked]);
    if (!p.is_ack && p.id != 0) to_engine(sitepeer::ack(p.id));
  }
}
