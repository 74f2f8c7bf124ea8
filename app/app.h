// The application: starts the receipt engine and its support modules, and
// runs their polls in a fixed order in every run-loop pass.
#pragma once

void app_init();
void app_poll();
void app_cleanup();
