// The property catalogue: every property the engine knows, with the value
// written at start when the registry does not hold it.
#pragma once

#include <cstddef>

#include "support/properties.h"

constexpr size_t PROPERTY_DEFAULT_COUNT = 54;
extern const property_t property_defaults[PROPERTY_DEFAULT_COUNT];
