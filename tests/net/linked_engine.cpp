#include "linked_engine.h"

#include <algorithm>

#include "bsp/slave_if.h"

LinkedEngine::LinkedEngine(enginehost::Options options) {
  addr_ = sitepeer::fresh_addresses();
  server_ = std::make_unique<sitepeer::Peer>(addr_.server);
  options.net_bind = addr_.engine;
  host_ = std::make_unique<enginehost::EngineHost>(options);
  enginehost::Exports linked;
#define LINKED_EXPORT(name, result, params) linked.name = ::name;
  SLAVE_EXPORTS(LINKED_EXPORT)
#undef LINKED_EXPORT
  host_->use_exports(linked);
  host_->start();
}

void LinkedEngine::run(uint32_t ms) {
  uint32_t until = host_->now() + ms;
  while (static_cast<int32_t>(until - host_->now()) > 0) {
    host_->step();
    for (std::string &d : server_->receive()) {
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
}

bool LinkedEngine::service_traffic(const std::string &datagram) {
  constexpr uint16_t first_service_type = 0x7000, last_service_type = 0x7005;
  sitepeer::Packet p = sitepeer::parse(datagram);
  if (p.is_ack || p.id == 0) return false;
  bool service_message;
  if (!p.is_fragment) {
    service_message = p.type >= first_service_type && p.type <= last_service_type;
  } else if (p.number == 1 && p.body.size() >= 2) {
    uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(p.body[0]) | static_cast<uint8_t>(p.body[1]) << 8);
    service_message = type >= first_service_type && type <= last_service_type;
    if (service_message) service_uniques_.push_back(p.unique);
  } else {
    service_message = std::find(service_uniques_.begin(), service_uniques_.end(), p.unique) != service_uniques_.end();
  }
  if (service_message) to_engine(sitepeer::ack(p.id));
  return service_message;
}

void LinkedEngine::bring_up(uint16_t trans_id, uint16_t frag_id) {
  to_engine(sitepeer::ping());
  run(50);
  to_engine(sitepeer::registered(0, 0));
  run(500);  // the engine's uploads on link-up go by
  to_engine(sitepeer::registered(trans_id, frag_id));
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
