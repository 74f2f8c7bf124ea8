#include "bsp/mstream.h"

#include "bsp/byte_path.h"
#include "bsp/netbuff.h"
#include "bsp/slavemain.h"
#include "bsp/sync.h"

namespace {

struct stream_ops {
  int (*query)(int type);
  uint8_t (*tx_peek)(uint8_t *byte);
  uint8_t (*tx_get)(uint8_t *byte);
  uint16_t (*tx_front)(const uint8_t **p);
  void (*tx_drop)(uint16_t count);
};

constexpr stream_ops streams[2] = {
    {netbuff0_query, netbuff0_tx_peek, netbuff0_tx_get, netbuff0_tx_front, netbuff0_tx_drop},
    {netbuff1_query, netbuff1_tx_peek, netbuff1_tx_get, netbuff1_tx_front, netbuff1_tx_drop},
};

bool reset[2];

// A refused byte stays first in the ring, and a stream the host does not
// take holds up only itself.
void drain(int stream) {
  const stream_ops &s = streams[stream];
  if (s.query(TX_COUNT) == 0) return;
  if (!byte_path_only()) {
    // The ring gives up what the host took once per piece.
    const uint8_t *run;
    for (uint16_t n; (n = s.tx_front(&run)) > 0;) {
      const uint16_t taken = slave_stream_run_to_pos(stream, run, n);
      s.tx_drop(taken);
      if (taken < n) return;
    }
    return;
  }
  uint8_t byte;
  while (s.tx_peek(&byte) && slave_stream_to_pos(stream, byte)) s.tx_get(&byte);
}

}  // namespace

void mstream_init() {
  reset[0] = true;
  reset[1] = true;
}

int mstream_rx_data(uint8_t stream, uint8_t c) {
  if (stream > 1) return 0;
  // The ring refuses a byte when full: the host keeps it and offers it again.
  // Called for every byte the host offers: a direct call, no table.
  if (!(stream == 0 ? netbuff0_rx_put(c) : netbuff1_rx_put(c))) return 0;
  sync_poll_now();
  return 1;
}

void mstream_poll() {
  drain(0);
  drain(1);
}
