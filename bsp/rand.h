// One Park-Miller minimal standard generator for the whole engine.
#pragma once

#include <cstdint>

void rand_init();
void rand_seed(uint32_t s);
uint32_t rand_next();
