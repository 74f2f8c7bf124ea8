// Takes the site controller's time-set message.
#pragma once

void clock_init();
