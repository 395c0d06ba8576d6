/* A call into another unit whose callee reaches a break: both runs stop at
   the break with the guest PC on it. */

  .set noreorder

  .text
  .globl main
  .type main, @function
main:
  addiu $sp, $sp, -16
  sw    $ra, 12($sp)
  lui   $s6, 0x0900
  jal   breaker
  li    $a0, 3
  sw    $v0, 4($s6)       /* never reached */
  lw    $ra, 12($sp)
  jr    $ra
  addiu $sp, $sp, 16
  .size main, . - main

  .section .text.xlat_breaker,"ax",@progbits
  .balign 0x4000
breaker:
  addiu $v0, $a0, 1
  sw    $v0, 0($s6)
  .word 0x000001CD        /* break 7 */
  jr    $ra
  nop
