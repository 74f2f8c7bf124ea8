// The engine's lifecycle in one place: every module's start and stop in
// order, below the application and then the application itself (app_init,
// app_reload and app_cleanup list its modules).
#pragma once

void lifecycle_start();
void lifecycle_role_changed();  // the other role's configuration files and trigger table
void lifecycle_stop();
