// An engine linked into the test program, driven by a test host whose UDP
// sockets sit on a loopback address, with a site controller's socket beside
// it: tests can reach the engine's modules directly while every datagram
// travels over real loopback UDP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enginehost/engine_host.h"
#include "site_peer.h"

// A whole message of the engine's service traffic.
struct ServiceMessage {
  uint16_t type;
  std::string payload;
};

class LinkedEngine {
 public:
  // `loaded`: drive the loaded libslave.so instead of the linked engine.
  explicit LinkedEngine(enginehost::Options options = {}, bool loaded = false);
  enginehost::EngineHost &host() { return *host_; }
  const sitepeer::AddressPair &addresses() const { return addr_; }
  sitepeer::Peer &server() { return *server_; }

  void to_engine(const std::string &datagram) {
    server_->send_to(addr_.engine, datagram);
    ++sent_to_engine_;
  }
  // Steps the engine for `ms`; after each step what it sent is collected:
  // pings are counted (and answered with a PONG when answer_pings is set),
  // the engine's own service traffic (its uploads once the link is up) is
  // acknowledged and set aside in `service`, everything else kept in `sent`.
  // The engine's clock runs far ahead of real time, so each step waits until
  // the datagrams of either side have arrived: a loaded kernel may hold a
  // loopback datagram back for a moment.
  void run(uint32_t ms);
  // Ping, REGISTER, REGISTERED with these ids: the link is up.
  void bring_up(uint16_t trans_id = 0, uint16_t frag_id = 0);
  // Acknowledges every reliable packet in `sent` not acknowledged yet.
  void ack_all();

  std::vector<std::string> sent;
  std::vector<std::string> service;
  std::vector<ServiceMessage> service_messages;  // reassembled, in order of arrival
  size_t acked = 0;  // entries of `sent` that ack_all went through
  int pings = 0;
  bool answer_pings = true;

 private:
  bool service_traffic(const std::string &datagram);
  void take_from_engine();
  // How long a step waits at most for a datagram on its way.
  static constexpr int kDeliveryWaitMs = 5000;
  uint32_t server_address_ = 0;  // addr_.server as the host's datagrams name it
  int sent_to_engine_ = 0;      // through to_engine
  size_t engine_sends_seen_ = 0;  // entries of the host's datagrams looked at
  int sent_to_server_ = 0;      // by the engine, to the server's socket
  int server_received_ = 0;

  void take_service_message(const std::string &msg);

  std::vector<std::pair<uint16_t, std::string>> service_pieces_;  // unique, bytes so far
  std::vector<uint16_t> service_ids_;                            // packet ids taken lately
  sitepeer::AddressPair addr_;
  std::unique_ptr<sitepeer::Peer> server_;
  std::unique_ptr<enginehost::EngineHost> host_;
};
