#include "app/printer.h"

// Nothing of the engine's own waits for the printer yet.
bool printerIsIdle() { return true; }
void updatePrinter() {}
