// The printer output pump.
#pragma once

bool printerIsIdle();
void updatePrinter();
