// The printer output pump.
#pragma once

bool printerIsIdle();
