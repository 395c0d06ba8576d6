/* Signed additions that overflow. Translated code wraps them like addu and
   subu and runs on; the interpreter stops the run at the first one. */

  .set noreorder

  .text
  .globl main
  .type main, @function
main:
  lui   $s6, 0x0900
  li    $a0, 0x7FFFFFFF
  li    $a1, 1
  add   $v0, $a0, $a1     /* 0x00851020 */
  sw    $v0, 0($s6)
  li    $a0, 0x80000000
  sub   $v1, $a0, $a1
  sw    $v1, 4($s6)
  addi  $t0, $v1, 1
  sw    $t0, 8($s6)
  jr    $ra
  move  $v0, $zero
  .size main, . - main
