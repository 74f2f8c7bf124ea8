#include "linked_engine.h"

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
      } else {
        sent.push_back(std::move(d));
      }
    }
  }
}

void LinkedEngine::bring_up(uint16_t trans_id, uint16_t frag_id) {
  to_engine(sitepeer::ping());
  run(50);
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
