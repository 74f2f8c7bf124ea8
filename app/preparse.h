// The print-stream pre-parser: frames printer commands and text lines.
#pragma once

void pp_poll();
bool pp_data_ready();  // bytes that line assembly has not taken
