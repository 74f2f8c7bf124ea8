#include "bsp/mstream.h"

#include "bsp/netbuff.h"
#include "bsp/slavemain.h"
#include "bsp/sync.h"

namespace {

struct stream_ops {
  int (*ioctl)(int type, ...);
  uint8_t (*rx_put)(uint8_t byte);
  uint8_t (*tx_peek)(uint8_t *byte);
  uint8_t (*tx_get)(uint8_t *byte);
};

constexpr stream_ops streams[2] = {
    {netbuff0_ioctl, netbuff0_rx_put, netbuff0_tx_peek, netbuff0_tx_get},
    {netbuff1_ioctl, netbuff1_rx_put, netbuff1_tx_peek, netbuff1_tx_get},
};

bool reset[2];

// A refused byte stays first in the ring, and a stream the host does not
// take holds up only itself.
void drain(int stream) {
  const stream_ops &s = streams[stream];
  if (s.ioctl(TX_COUNT) == 0) return;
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
  if (!streams[stream].rx_put(c)) return 0;
  sync_poll_now();
  return 1;
}

void mstream_poll() {
  drain(0);
  drain(1);
}
