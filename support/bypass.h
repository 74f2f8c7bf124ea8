// Bypass mode, switched by the site controller.
#pragma once

void bypass_init();
void bypass_poll();
