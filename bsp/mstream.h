// The stream bridge between the host's two byte streams and the stream buffers.
#pragma once

#include <cstdint>

void mstream_init();
int mstream_rx_data(uint8_t stream, uint8_t c);  // 1: taken, 0: refused
void mstream_poll();                              // hand queued output to the host
// The host refused the stream's output when last handed it, and bytes wait:
// whatever takes that stream (the printer) takes nothing now.
bool mstream_output_held(uint8_t stream);
