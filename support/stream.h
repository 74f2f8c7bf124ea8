// Remote streams: numbered files of the site controller read in chunks.
#pragma once

void stream_init();
void stream_poll();
