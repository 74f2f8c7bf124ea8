// The receipt filter state machine.
#pragma once

void filter_init();
void filterNewConfig();
bool filterIdle();
void handlefilter();
