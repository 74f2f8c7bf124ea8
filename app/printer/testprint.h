// The engine's test, setup and diagnostic prints.
#pragma once

#include <cstdint>

void initTest(uint8_t printtype);
bool pollTest();  // true once the print is done
