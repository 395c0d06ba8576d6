#include "image.inc"
  .set noreorder
  .text
  OVERLAY_IMAGE "skelda_overlay_b", 50
