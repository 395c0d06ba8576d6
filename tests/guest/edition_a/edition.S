/* One edition of a small program; edition_b is the same program with the
   one word of EDITION_MARK changed. main leaves the mark and a sum over it at
   0x09000000 and 0x09000004. */

#ifndef EDITION_MARK
#define EDITION_MARK 1
#endif

  .set noreorder

  .text
  .globl main
  .type main, @function
main:
  lui   $s6, 0x0900
  li    $t0, EDITION_MARK
  sw    $t0, 0($s6)
  move  $v0, $zero
  li    $t1, 10
1:
  addu  $v0, $v0, $t0
  addiu $t1, $t1, -1
  bnez  $t1, 1b
  nop
  sw    $v0, 4($s6)
  jr    $ra
  nop
  .size main, . - main
