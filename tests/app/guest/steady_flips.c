/* Flips count from 1, so zero leaves the loop out. */
#define BUSY_AFTER_FLIP 0
#include "busy_flips_body.h"
