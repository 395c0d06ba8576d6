/* Branches, jumps and calls: every conditional branch (likely and linking
   forms too) over pairs of edge values, FPU condition branches, delay slots
   that write the branch's operands, a jump table, calls by jal and jalr within
   a unit and across units, recursion, a loop of in-unit calls long enough to
   reach the re-dispatch limit, and code at the ends of units: a branch in a
   unit's last word with its delay slot in the next unit, a loop whose back
   edge crosses back into the previous unit, and a jal in a unit's last word.
   Results are stored in order at 0x09000000. */

  .set mips32r2
  .set noreorder

#define OUT $s6

.macro PUT reg
  sw    \reg, 0(OUT)
  addiu OUT, OUT, 4
.endm
/* 0x001 taken (delay slot ran), 0x101 not taken, 0x100 likely not taken. */
.macro BR2 op, a, b
  li    $t2, 0
  \op   \a, \b, 91f
  addiu $t2, $t2, 1
  addiu $t2, $t2, 0x100
91:
  PUT   $t2
.endm
.macro BR1 op, a
  li    $t2, 0
  \op   \a, 91f
  addiu $t2, $t2, 1
  addiu $t2, $t2, 0x100
91:
  PUT   $t2
.endm
.macro BR0 op
  li    $t2, 0
  \op   91f
  addiu $t2, $t2, 1
  addiu $t2, $t2, 0x100
91:
  PUT   $t2
.endm

  .section .rodata
  .balign 4
values:
  .word 0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x3F800000, 0xBF800000, 0x7FC00000
values_end:
jump_table:
  .word case0, case1, case2, case3

  .text
  .globl main
  .type main, @function
main:
  addiu $sp, $sp, -16
  sw    $ra, 12($sp)
  lui   OUT, 0x0900

  la    $s3, values
1:la    $s4, values
2:lw    $s1, 0($s3)
  lw    $s2, 0($s4)
  BR2 beq, $s1, $s2
  BR2 bne, $s1, $s2
  BR2 beql, $s1, $s2
  BR2 bnel, $s1, $s2
  BR2 beq, $s1, $zero
  BR2 bnel, $s1, $zero
  BR1 blez, $s1
  BR1 bgtz, $s1
  BR1 bltz, $s1
  BR1 bgez, $s1
  BR1 blezl, $s1
  BR1 bgtzl, $s1
  BR1 bltzl, $s1
  BR1 bgezl, $s1
  BR1 bltzal, $s1
  PUT   $ra
  BR1 bgezal, $s1
  PUT   $ra
  BR1 bltzall, $s1
  BR1 bgezall, $s1
  BR0 b
  /* A delay slot that writes the branch's operand. */
  move  $t5, $s2
  li    $t2, 0
  beq   $s1, $t5, 3f
  move  $t5, $s1
  addiu $t2, $t2, 0x100
3:PUT   $t2
  PUT   $t5
  /* FPU condition branches on the two values as floats. */
  mtc1  $s1, $f0
  mtc1  $s2, $f1
  c.eq.s $f0, $f1
  BR0 bc1t
  BR0 bc1fl
  c.lt.s $f0, $f1
  BR0 bc1f
  BR0 bc1tl
  c.le.s $f0, $f1
  BR0 bc1t
  BR0 bc1f
  cfc1  $t0, $31
  PUT   $t0

  addiu $s4, $s4, 4
  la    $t1, values_end
  bne   $s4, $t1, 2b
  nop
  addiu $s3, $s3, 4
  bne   $s3, $t1, 1b
  nop

  /* A jump table: jr through an address loaded from it. */
  li    $s1, 0
4:sll   $t0, $s1, 2
  la    $t1, jump_table
  addu  $t1, $t1, $t0
  lw    $t1, 0($t1)
  jr    $t1
  addiu $s1, $s1, 1
case0:
  b     5f
  li    $t2, 0x10
case1:
  b     5f
  li    $t2, 0x11
case2:
  b     5f
  li    $t2, 0x12
case3:
  li    $t2, 0x13
5:PUT   $t2
  li    $t0, 4
  bne   $s1, $t0, 4b
  nop

  /* Calls across units, by jal and through a register, and recursion. */
  jal   far_add
  li    $a0, 5
  PUT   $v0
  la    $t9, far_add
  jalr  $t9
  li    $a0, 9
  PUT   $v0
  la    $t9, near_double
  jalr  $t9
  li    $a0, 11
  PUT   $v0
  jal   far_fib
  li    $a0, 12
  PUT   $v0

  /* 3000 calls of an in-unit function: the returns pass the re-dispatch limit. */
  li    $s1, 3000
  li    $s2, 0
6:jal   near_count
  nop
  addiu $s1, $s1, -1
  bnez  $s1, 6b
  nop
  PUT   $s2

  /* The ends of units. */
  jal   edge_loop
  li    $a0, 9
  PUT   $v0
  PUT   $v1
  jal   edge_jal
  li    $v0, 0
  PUT   $v0
  PUT   $a3

  lw    $ra, 12($sp)
  addiu $sp, $sp, 16
  jr    $ra
  move  $v0, $zero
  .size main, . - main

near_double:
  jr    $ra
  addu  $v0, $a0, $a0
near_count:
  jr    $ra
  addiu $s2, $s2, 1

/* Two units of their own, starting at a unit boundary. */
  .section .text.xlat_edges,"ax",@progbits
  .balign 0x4000
far_add:
  jr    $ra
  addiu $v0, $a0, 100
far_fib:               /* fib(a0), calling itself and, across the unit, near_double */
  addiu $sp, $sp, -16
  sw    $ra, 12($sp)
  sw    $s0, 8($sp)
  sw    $s1, 4($sp)
  sltiu $t0, $a0, 2
  bnez  $t0, 7f
  move  $v0, $a0
  move  $s0, $a0
  jal   far_fib
  addiu $a0, $s0, -1
  move  $s1, $v0
  jal   far_fib
  addiu $a0, $s0, -2
  addu  $v0, $s1, $v0
7:lw    $s1, 4($sp)
  lw    $s0, 8($sp)
  lw    $ra, 12($sp)
  jr    $ra
  addiu $sp, $sp, 16

/* a0 passes over a loop whose last words end the first unit: the branch in
   the unit's last word alternates taken and not taken, its delay slot is the
   next unit's first word, and the back edge returns to the first unit. */
  .org 0x3FE8
edge_loop:
  li    $v0, 0
  li    $v1, 0
  li    $t2, 0
8:addiu $t2, $t2, 1         /* 0x3FF4 */
  andi  $t3, $t2, 1         /* 0x3FF8 */
  beqz  $t3, 9f             /* 0x3FFC, the unit's last word */
  addiu $v1, $v1, 1         /* 0x4000, the next unit's first word */
  addiu $v0, $v0, 0x100
9:bne   $t2, $a0, 8b
  addiu $v0, $v0, 1
  jr    $ra
  nop

/* A jal in the second unit's last word; its delay slot lies beyond it. */
  .org 0x7FF4
edge_jal:
  move  $t8, $ra
  li    $a3, 0
  jal   near_double          /* 0x7FFC */
  addiu $a3, $a3, 5          /* 0x8000 */
  addiu $v0, $v0, 1
  jr    $t8
  nop
