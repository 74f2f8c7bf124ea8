// The engine's calendar time: the PC clock corrected by an offset the site sets.
#pragma once

void rtc_init();
