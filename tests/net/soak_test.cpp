// A thousand service requests over a lossy link: the site controller here
// loses, doubles and reorders a tenth of what it sends and loses a tenth of
// what it receives. Every request must end with exactly one final result,
// and every persistent one must reach the server under one trace id and
// leave nothing stored behind.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/wall_clock.h"
#include "linked_engine.h"
#include "service_wire.h"
#include "support/object.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using namespace sitepeer;

constexpr int REQUESTS = 1000;
constexpr int IN_FLIGHT = 24;
constexpr double LOSS = 0.10;

enum Kind { NORMAL, TRANSIENT, ONE_WAY, PERSISTENT, KINDS };

std::map<int, std::vector<service_result_t>> finals;  // request number -> final results seen
int outstanding;

int on_result(void *ud, service_result_t result, service_response_t *) {
  if (result == SERVICE_RESULT_RESPONSE) return SERVICE_STATE_USED;
  int n = static_cast<int>(reinterpret_cast<intptr_t>(ud));
  finals[n].push_back(result);
  if (finals[n].size() == 1) --outstanding;
  return SERVICE_STATE_USED;
}

// The server half of the link with faults, reliable in its own sends.
class LossyServer {
 public:
  explicit LossyServer(LinkedEngine &e) : e_(e), rng_(2024) {}

  void poll(uint32_t now) {
    for (std::string &d : e_.server().receive()) {
      if (chance()) continue;  // lost on its way in
      take(d);
    }
    for (Out &o : out_)
      if (!o.acked && now - o.last >= 100) {
        o.last = now;
        put(o.datagram);
      }
    while (!out_.empty() && out_.front().acked) out_.pop_front();
  }

  std::map<int, std::set<uint32_t>> traces;  // request number -> trace ids it reached the server with
  std::map<int, int> sends_taken;            // request number -> SENDs processed

 private:
  struct Out {
    uint16_t id;
    std::string datagram;
    uint32_t last;
    bool acked;
  };

  bool chance() { return std::uniform_real_distribution<double>(0, 1)(rng_) < LOSS; }

  void put(const std::string &d) {
    if (chance()) return;  // lost
    int copies = chance() ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      if (!held_ && chance()) {
        held_ = d;  // goes after the next one
        continue;
      }
      e_.to_engine(d);
      if (held_) {
        e_.to_engine(*held_);
        held_.reset();
      }
    }
  }

  void send(uint16_t type, const std::string &payload) {
    next_id_ = static_cast<uint16_t>(next_id_ % 16383 + 1);
    out_.push_back({next_id_, reliable(next_id_, type, payload), 0u - 1000u, false});
  }

  void take(const std::string &d) {
    if (is_ping(d)) {
      put(pong());
      return;
    }
    Packet p = parse(d);
    if (p.is_ack) {
      for (Out &o : out_)
        if (o.id == p.id) o.acked = true;
      return;
    }
    if (p.id == 0) {
      if (!p.is_fragment && p.type == 0) put(registered(0, 0));  // REGISTER
      return;
    }
    put(ack(p.id));
    if (seen_.count(p.id)) return;
    seen_.insert(p.id);
    order_.push_back(p.id);
    if (order_.size() > 128) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    if (!p.is_fragment) {
      message(p.body);
    } else if (p.number == 1) {
      pieces_[p.unique] = p.body;
    } else if (pieces_.count(p.unique)) {
      pieces_[p.unique] += p.body;
      if (p.number == 0) {
        message(pieces_[p.unique]);
        pieces_.erase(p.unique);
      }
    }
  }

  void message(const std::string &m) {
    if (m.size() < 4) return;
    uint16_t type = le16_at(m, 0);
    std::string payload = m.substr(4, le16_at(m, 2));
    if (type == T_REPORT && payload.size() >= 4) {
      send(T_REPORT_ACK, payload.substr(0, 4));
      return;
    }
    if (type != T_SEND) return;
    Send s = parse_send(payload);
    if (s.method != "soak") {  // the engine's own requests: taken, nothing more
      send(T_SEND_ACK, send_ack(s.trace, 0));
      send(T_RESPONSE, response(s.trace, 0, 1));
      return;
    }
    object_t *v = nullptr;
    uint32_t len = static_cast<uint32_t>(s.payload.size());
    object_deserialize(&v, reinterpret_cast<const uint8_t *>(s.payload.data()), &len);
    int n = object_get_integer(object_map_get(v, "n"));
    object_destroy(v);
    traces[n].insert(s.trace);
    ++sends_taken[n];
    Kind kind = static_cast<Kind>(n % KINDS);
    // Every fifth persistent request meets a silent server the first time:
    // it times out, is stored and comes again from its file.
    if (kind == PERSISTENT && n % 5 == 3 && sends_taken[n] == 1) return;
    send(T_SEND_ACK, send_ack(s.trace, 0));
    if (kind == ONE_WAY) return;
    send(T_RESPONSE, response(s.trace, kind == NORMAL ? ++track_ : 0, 1));
  }

  LinkedEngine &e_;
  std::mt19937 rng_;
  std::deque<Out> out_;
  std::optional<std::string> held_;
  uint16_t next_id_ = 0;
  int32_t track_ = 0;
  std::set<uint16_t> seen_;
  std::deque<uint16_t> order_;
  std::map<uint16_t, std::string> pieces_;
};

TEST(Soak, AThousandRequestsOverALossyLinkEachEndOnceAndPersistentOnesArriveOnce) {
  fake_now = utc(2026, 5, 6, 7, 8, 9);
  rtc_set_wall_clock(fake_wall_clock);
  LinkedEngine e;
  LossyServer server(e);
  e.to_engine(ping());
  e.to_engine(ping());
  const time_t start_wall = fake_now;
  const uint32_t start = e.host().now();
  int issued = 0;
  uint32_t settled_since = start;
  outstanding = 0;
  while (e.host().now() - start < 30 * 60 * 1000) {
    fake_now = start_wall + (e.host().now() - start) / 1000;  // the wall clock keeps pace
    if (e.host().slave().slave_net_active() && outstanding < IN_FLIGHT && issued < REQUESTS) {
      int n = issued;
      Kind kind = static_cast<Kind>(n % KINDS);
      service_request_t r{};
      r.target = 3;
      r.method = "soak";
      r.lifetime = 2;
      r.modifiers = kind == TRANSIENT ? SERVICE_MOD_TRANSIENT
                    : kind == ONE_WAY  ? SERVICE_MOD_ONE_WAY
                    : kind == PERSISTENT ? SERVICE_MOD_PERSISTANT
                                         : 0;
      r.payload = object_new_map_builder(OBJ_BUILD_FLAGS_NONE, {obj_field_integer("n", n)});
      if (service_send(&r, on_result, reinterpret_cast<void *>(static_cast<intptr_t>(n)), "SOAK") == 0) {
        ++issued;
        ++outstanding;
      }
      object_destroy(r.payload);
    }
    e.host().step();
    server.poll(e.host().now());
    // Done once everything has ended and nothing has been stored for a while.
    bool settled = issued == REQUESTS && outstanding == 0 && fs::is_empty(fs::path(e.host().data_dir()) / "persist");
    if (!settled) {
      settled_since = e.host().now();
    } else if (e.host().now() - settled_since >= 5000) {
      break;
    }
    if (e.host().now() % 5000 == 0) e.to_engine(ping());  // the server keeps being heard
  }
  rtc_set_wall_clock(nullptr);

  ASSERT_EQ(issued, REQUESTS);
  int without_one_final = 0;
  for (int n = 0; n < REQUESTS; ++n)
    if (finals[n].size() != 1) ++without_one_final;
  EXPECT_EQ(without_one_final, 0) << "requests without exactly one final result";
  int persistent_lost = 0, persistent_twice = 0, others_twice = 0;
  for (int n = 0; n < REQUESTS; ++n) {
    if (n % KINDS == PERSISTENT) {
      persistent_lost += server.traces[n].empty() ? 1 : 0;
      persistent_twice += server.traces[n].size() > 1 ? 1 : 0;
    } else {
      others_twice += server.sends_taken[n] > 1 ? 1 : 0;
    }
  }
  EXPECT_EQ(persistent_lost, 0);
  EXPECT_EQ(persistent_twice, 0) << "a persistent request reached the server under two trace ids";
  EXPECT_EQ(others_twice, 0) << "a request's SEND was taken twice";
  EXPECT_TRUE(fs::is_empty(fs::path(e.host().data_dir()) / "persist"));
}

}  // namespace
