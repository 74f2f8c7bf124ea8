// The engine's poll with a long outage's requests in persist/: 30,000
// stored journal records of about 600 bytes (days of a busy lane). Each
// benchmark runs once and gives the longest and the mean service call of
// the engine linked into this program while it counts the store after its
// start, while it stores one more request, and while it delivers 1,000 of
// them to a site controller on loopback.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "enginehost/files.h"
#include "net/linked_engine.h"
#include "net/service_wire.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using namespace sitepeer;

constexpr int STORED = 30000;
constexpr size_t RECORD_BYTES = 600;

struct PollTimes {
  double longest_ms = 0, total_ms = 0;
  int calls = 0;
  void add(double ms) {
    longest_ms = std::max(longest_ms, ms);
    total_ms += ms;
    ++calls;
  }
  void report(benchmark::State &state) const {
    state.counters["longest_poll_ms"] = longest_ms;
    state.counters["mean_poll_ms"] = calls ? total_ms / calls : 0;
    state.counters["polls"] = calls;
  }
};

// Steps the engine for `ms` of its clock, timing each step.
void timed_run(LinkedEngine &e, uint32_t ms, PollTimes &times) {
  const uint32_t until = e.host().now() + ms;
  while (static_cast<int32_t>(until - e.host().now()) > 0) {
    const auto start = std::chrono::steady_clock::now();
    e.run(1);  // one step of the host's service timer
    times.add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
}

std::string fill_store() {
  const std::string dir = (fs::temp_directory_path() / ("persist-bench-" + std::to_string(::getpid()))).string() + "/";
  fs::remove_all(dir);
  fs::create_directories(dir + "persist");
  const std::string record(RECORD_BYTES, 'r');
  for (int i = 0; i < STORED; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "MESG_%08x.%08x", 0x60000000 + i / 16, (i % 16) * 1000);
    enginehost::write_file(dir + "persist/" + name, stored_file(send_message(0x1000 + i, "journal") + record));
  }
  return dir;
}

void persistent_request() {
  service_request_t r{};
  r.target = 7;
  r.method = "journal";
  r.modifiers = SERVICE_MOD_PERSISTANT | SERVICE_MOD_ONE_WAY;
  service_send(&r, nullptr, nullptr, "BENCH");
}

// Runs `measure` on an engine started on a full store, once per iteration.
template <class Measure>
void on_full_store(benchmark::State &state, Measure measure) {
  const std::string dir = fill_store();
  for (auto _ : state) {
    enginehost::Options options;
    options.data_dir = dir;
    LinkedEngine e(options);
    PollTimes times;
    measure(e, times);
    times.report(state);
  }
  fs::remove_all(dir);
}

void StoreCountedAtStart(benchmark::State &state) {
  on_full_store(state, [](LinkedEngine &e, PollTimes &times) { timed_run(e, 60000, times); });
}

void SaveBesideThirtyThousand(benchmark::State &state) {
  on_full_store(state, [](LinkedEngine &e, PollTimes &times) {
    e.run(60000);  // counted
    for (int i = 0; i < 20; ++i) {
      persistent_request();
      timed_run(e, 25, times);
    }
  });
}

void DeliverFromThirtyThousand(benchmark::State &state) {
  on_full_store(state, [](LinkedEngine &e, PollTimes &times) {
    e.run(60000);
    e.bring_up();
    size_t answered = 0, delivered = 0;
    uint16_t id = 1;
    while (delivered < 1000) {
      timed_run(e, 25, times);
      for (; answered < e.service_messages.size(); ++answered) {
        const ServiceMessage &m = e.service_messages[answered];
        if (m.type != T_SEND) continue;
        Send s = parse_send(m.payload);
        delivered += s.method == "journal";
        e.to_engine(reliable(id++, T_SEND_ACK, send_ack(s.trace, 0)));
      }
    }
  });
}

BENCHMARK(StoreCountedAtStart)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveBesideThirtyThousand)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DeliverFromThirtyThousand)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
