// The printed lines of the current receipt, for scripts.
#pragma once

void tranlines_clear();
