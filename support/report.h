// The server's report text, fetched for the diagnostic print.
#pragma once

#include "support/object.h"

enum report_status_t : int { REPORT_SUCCESS = 0, REPORT_FAILURE = 1 };

using report_cb_f = void (*)(void *ud, int status, object_t *report);

void report_init();
// Asks for the report; the callback runs once: with the report, or with
// REPORT_FAILURE and NULL. -1 when the request cannot be sent.
int report_request(report_cb_f cb, void *ud);
