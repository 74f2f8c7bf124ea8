#include "bsp/rtc.h"

#include <ctime>

void rtc_init() { tzset(); }
