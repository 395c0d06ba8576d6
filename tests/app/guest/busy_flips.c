/* The busy loop runs between the fifth and sixth flips. */
#define BUSY_AFTER_FLIP 5
#include "busy_flips_body.h"
