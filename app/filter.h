// The receipt filter state machine.
#pragma once

void filter_init();
void filterNewConfig();
bool filterIdle();
void handlefilter();
void setEnabled(bool enabled);  // the POS enables or disables the printer
bool getEnabled();
void filterReprint();  // print the stored receipt again from its start
