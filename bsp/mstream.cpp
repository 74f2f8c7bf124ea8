#include "bsp/mstream.h"

#include "bsp/byte_path.h"
#include "bsp/netbuff.h"
#include "bsp/slavemain.h"
#include "bsp/sync.h"

namespace {

struct stream_ops {
  uint8_t (*tx_peek)(uint8_t *byte);
  uint8_t (*tx_get)(uint8_t *byte);
  uint16_t (*tx_front)(const uint8_t **p);
  void (*tx_drop)(uint16_t count);
};

constexpr stream_ops streams[2] = {
    {netbuff0_tx_peek, netbuff0_tx_get, netbuff0_tx_front, netbuff0_tx_drop},
    {netbuff1_tx_peek, netbuff1_tx_get, netbuff1_tx_front, netbuff1_tx_drop},
};

bool reset[2];
bool held[2];  // the host refused the stream's output at the last hand-over

// Hands the host what it takes of a stream's queued output, of which the
// `n` oldest bytes lie at `run`. A refused byte stays first in the ring, and
// a stream the host does not take holds up only itself. True when the host
// refused one.
bool hand_over(int stream, const uint8_t *run, uint16_t n) {
  const stream_ops &s = streams[stream];
  if (!byte_path_only()) {
    // The ring gives up what the host took once per piece.
    do {
      const uint16_t taken = slave_stream_run_to_pos(stream, run, n);
      s.tx_drop(taken);
      if (taken < n) return true;
    } while ((n = s.tx_front(&run)) > 0);
    return false;
  }
  uint8_t byte;
  while (s.tx_peek(&byte)) {
    if (!slave_stream_to_pos(stream, byte)) return true;
    s.tx_get(&byte);
  }
  return false;
}

}  // namespace

void mstream_init() {
  reset[0] = true;
  reset[1] = true;
  held[0] = false;
  held[1] = false;
}

int mstream_rx_data(uint8_t stream, uint8_t c) {
  // The ring refuses a byte when full: the host keeps it and offers it again.
  // Called for every byte the host offers: a direct call, no table, and the
  // POS stream asked first.
  uint8_t taken;
  if (stream == 0)
    taken = netbuff0_rx_put(c);
  else if (stream == 1)
    taken = netbuff1_rx_put(c);
  else
    return 0;
  if (!taken) return 0;
  sync_poll_now();
  return 1;
}

void mstream_poll() {
  // Most passes find nothing queued: the first look at each ring tells.
  const uint8_t *run;
  const uint16_t n0 = netbuff0_tx_front(&run);
  held[0] = n0 > 0 && hand_over(0, run, n0);
  const uint16_t n1 = netbuff1_tx_front(&run);
  held[1] = n1 > 0 && hand_over(1, run, n1);
}

bool mstream_output_held(uint8_t stream) { return stream < 2 && held[stream]; }
