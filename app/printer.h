// The printer output pump.
#pragma once

bool printerIsIdle();
void updatePrinter();

// Interim until the pump exists: sends the cache's pending status poll to
// the printer and hands back its answer. True while an answer is awaited:
// then the printer's bytes are the answer's, and nobody else may read them.
bool printer_poll_exchange();
