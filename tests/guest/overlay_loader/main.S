/* Copies overlay images into the slot at 0x08C00000 and calls them, as a
   game loads its overlays: image a, then image b over it (announced by
   sceKernelIcacheInvalidateAll), then image c, which no library translates.
   The three results go to 0x09000000, 0x09000004 and 0x09000008. */

#include "../overlay_image/image.inc"

  .set noreorder

  .data
  .balign 4
image_a:
  OVERLAY_IMAGE "skelda_overlay_a", 25
image_b:
  OVERLAY_IMAGE "skelda_overlay_b", 50
image_c:
  OVERLAY_IMAGE "skelda_overlay_c", 7
image_end:

  .text
  .globl main
  .type main, @function
main:
  addiu $sp, $sp, -16
  sw    $ra, 12($sp)
  lui   $s6, 0x0900
  la    $a0, image_a
  jal   run_image
  li    $a1, 1
  sw    $v0, 0($s6)
  la    $a0, image_b
  jal   run_image
  li    $a1, 2
  sw    $v0, 4($s6)
  la    $a0, image_c
  jal   run_image
  li    $a1, 3
  sw    $v0, 8($s6)
  lw    $ra, 12($sp)
  jr    $ra
  addiu $sp, $sp, 16
  .size main, . - main

/* Copies the 96-byte image at a0 into the slot, invalidates the instruction
   cache and calls the code with a1. */
run_image:
  addiu $sp, $sp, -16
  sw    $ra, 12($sp)
  sw    $a1, 8($sp)
  lui   $t1, 0x08C0
  li    $t2, 96
1:
  lw    $t3, 0($a0)
  sw    $t3, 0($t1)
  addiu $a0, $a0, 4
  addiu $t1, $t1, 4
  addiu $t2, $t2, -4
  bnez  $t2, 1b
  nop
  jal   sceKernelIcacheInvalidateAll
  nop
  lw    $a0, 8($sp)
  lui   $t9, 0x08C0
  addiu $t9, $t9, 0x40
  jalr  $t9
  nop
  lw    $ra, 12($sp)
  jr    $ra
  addiu $sp, $sp, 16
