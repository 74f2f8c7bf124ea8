// The receipt filter state machine.
#pragma once

#include <cstdint>

#include "app/road/preparse.h"
#include "app/script_api.h"  // also the filter state and controls that scripts use


void filter_init();
// The configuration now mapped takes effect on the receipt side. A new
// image of the role in force leaves a receipt not yet cut what its triggers
// fired, so that none fires twice and no prerequisite is forgotten.
void filterNewConfig(bool same_role = false);
void filter_reset();
void filter_cleanup();
void handlefilter();
bool filterIsBusy();
const char *filter_state_name();  // the state the filter is in, for traces
void filter_requestprint(uint8_t printtype);
void filterReprint();  // print the stored receipt again from its start

// Set by trigger actions and the block printer.
bool filter_is_document();  // a document that is not excluded
void filter_note_data_printed();
void filter_set_document();
void filter_exclude_doc();
void filter_set_multipage(bool open);
void filter_set_skippage();
bool filter_scan_products();
void filter_set_scan_products(bool on);
bool filter_signs_forced_negative();
