// The receipt filter state machine.
#pragma once

void filterNewConfig();
bool filterIdle();
