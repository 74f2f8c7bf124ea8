// The print-stream pre-parser: frames printer commands and text lines.
#pragma once

void pp_poll();
