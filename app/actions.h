// Trigger actions, result codes, line checks and named events.
#pragma once

void filter_event(const char *name);
