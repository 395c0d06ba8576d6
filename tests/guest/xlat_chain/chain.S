/* The chaining program: calls, register calls, tail transfers and recursion
   across a unit boundary (layout in chain.h). */

#include "chain.h"

  .set mips32r2
  .set noreorder
  .set noat

  .section .text.xlat_chain,"ax",@progbits
  .balign 0x4000
chain_unit1:
  .org CH_CALLER - CH_UNIT1
  move  $t9, $ra
  jal   add_a0
  li    $a0, 1
  addiu $v1, $v1, 1
  jr    $t9
  nop

  .org CH_CALLER_OF_STUB - CH_UNIT1
  move  $t9, $ra
  jal   stub_caller
  nop
  addiu $v1, $v1, 1
  jr    $t9
  nop

  .org CH_JALR_A1 - CH_UNIT1
  move  $t9, $ra
  jalr  $a1
  nop
  addiu $v1, $v1, 1
  jr    $t9
  nop

  .org CH_TAIL - CH_UNIT1
  j     add_a0
  li    $a0, 2

  .org CH_RECURSE_A - CH_UNIT1
recurse_a:
  beqz  $a0, 1f
  nop
  addiu $sp, $sp, -8
  sw    $ra, 0($sp)
  jal   recurse_b
  addiu $a0, $a0, -1
  lw    $ra, 0($sp)
  addiu $sp, $sp, 8
  jr    $ra
  addiu $v0, $v0, 1
1:beqz  $a1, 2f
  nop
  lw    $t0, 0($a1)
2:jr    $ra
  nop

  .org CH_MAIN - CH_UNIT1
  .globl main
  .type main, @function
main:
  jr    $ra
  nop

/* Unit 2 */
  .org CH_ADD - CH_UNIT1
add_a0:
  addu  $v0, $v0, $a0
  jr    $ra
  nop

  .org CH_STUB_CALLER - CH_UNIT1
stub_caller:
  jal   sceKernelExitGame
  nop
  jr    $ra
  nop

  .org CH_RECURSE_B - CH_UNIT1
recurse_b:
  beqz  $a0, 1f
  nop
  addiu $sp, $sp, -8
  sw    $ra, 0($sp)
  jal   recurse_a
  addiu $a0, $a0, -1
  lw    $ra, 0($sp)
  addiu $sp, $sp, 8
  jr    $ra
  addiu $v0, $v0, 1
1:beqz  $a1, 2f
  nop
  lw    $t0, 0($a1)
2:jr    $ra
  nop
  .org 0x4400
