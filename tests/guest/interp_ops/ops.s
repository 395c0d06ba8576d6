# Assembler cases of the interpreter's guest program: branch and link forms
# and their delay slots, the fixed division results, the multiply-accumulate
# family, the Allegrex bit operations and the unaligned word instructions.
# ops_asm_run (a0 = out) writes out[0..] in the order the test lists them.

  .include "allegrex.inc"

  .set mips32r2
  .set noreorder
  .set noat

# A branch with two operands: 0x001 when taken (delay slot ran), 0x101 when
# not taken (delay slot ran, fall-through ran), 0x100 for a branch-likely not
# taken (delay slot skipped).
.macro CASE2 k, op, ra_, rb_
  li    $t2, 0
  \op   \ra_, \rb_, 91f
  addiu $t2, $t2, 1
  addiu $t2, $t2, 0x100
91:
  sw    $t2, (4*\k)($s0)
.endm
.macro CASE1 k, op, ra_
  li    $t2, 0
  \op   \ra_, 91f
  addiu $t2, $t2, 1
  addiu $t2, $t2, 0x100
91:
  sw    $t2, (4*\k)($s0)
.endm
.macro CASE0 k, op
  li    $t2, 0
  \op   91f
  addiu $t2, $t2, 1
  addiu $t2, $t2, 0x100
91:
  sw    $t2, (4*\k)($s0)
.endm
.macro STORE k, reg
  sw    \reg, (4*\k)($s0)
.endm
.macro STORE_HILO k
  mfhi  $t2
  sw    $t2, (4*\k)($s0)
  mflo  $t2
  sw    $t2, (4*(\k+1))($s0)
.endm

  .text
  .globl ops_asm_run
  .type ops_asm_run, @function
ops_asm_run:
  addiu $sp, $sp, -16
  sw    $ra, 12($sp)
  sw    $s0, 8($sp)
  move  $s0, $a0

  li    $t3, -5
  li    $t4, 0
  li    $t5, 7
  li    $t6, 7

  # 0..16: the integer branches.
  CASE2 0, beq, $t5, $t6
  CASE2 1, beq, $t5, $t4
  CASE2 2, beql, $t5, $t6
  CASE2 3, beql, $t5, $t4
  CASE2 4, bne, $t5, $t4
  CASE2 5, bnel, $t5, $t6
  CASE1 6, blez, $t4
  CASE1 7, blezl, $t5
  CASE1 8, bgtz, $t5
  CASE1 9, bgtzl, $t4
  CASE1 10, bltz, $t3
  CASE1 11, bltzl, $t4
  CASE1 12, bgez, $t4
  CASE1 13, bgezl, $t3
  CASE1 14, bltzal, $t4
  CASE1 15, bgezall, $t3
  CASE1 16, bltzall, $t3

  # 17..20: the FPU condition branches after c.eq.s of equal values.
  li    $t7, 0x3F800000
  mtc1  $t7, $f0
  mtc1  $t7, $f1
  c.eq.s $f0, $f1
  CASE0 17, bc1t
  CASE0 18, bc1fl
  CASE0 19, bc1tl
  CASE0 20, bc1f

  # 21: bltzal not taken still links: ra - (its address + 8) = 0.
  li    $t7, 0xEEEE
  STORE 21, $t7
  li    $ra, 0
  bltzal $t4, 1f
  nop
2:
  la    $t7, 2b
  subu  $t7, $ra, $t7
  STORE 21, $t7
1:

  # 22, 23: the branch reads its register before the delay slot changes it.
  li    $t2, 0
  li    $t7, 1
  beq   $t7, $zero, 1f
  move  $t7, $zero
  addiu $t2, $t2, 0x100
1:
  STORE 22, $t2
  STORE 23, $t7

  # 24: jal's delay slot runs before the target: (0 + 5) << 4.
  li    $t2, 0
  jal   3f
  addiu $t2, $t2, 5
  b     4f
  nop
3:
  sll   $t2, $t2, 4
  jr    $ra
  nop
4:
  STORE 24, $t2

  # 25: jalr t9, t9 jumps to the old t9 and then links into t9.
  li    $t7, 0xEEEE
  STORE 25, $t7
  la    $t9, 5f
  .word 0x0320C809
  nop
6:
  b     7f
  nop
5:
  la    $t7, 6b
  subu  $t7, $t9, $t7
  STORE 25, $t7
  jr    $t9
  nop
7:

  # 26: jalr with rd field 0 links into ra.
  li    $t7, 0xEEEE
  STORE 26, $t7
  li    $ra, 0
  la    $t9, 8f
  .word 0x03200009
  nop
9:
  b     10f
  nop
8:
  la    $t7, 9b
  subu  $t7, $ra, $t7
  STORE 26, $t7
  jr    $ra
  nop
10:

  # 27..38: division with the guest's fixed results.
  li    $t0, 0x80000000
  li    $t1, -1
  div   $zero, $t0, $t1
  STORE_HILO 27
  li    $t0, -7
  div   $zero, $t0, $zero
  STORE_HILO 29
  li    $t0, 9
  div   $zero, $t0, $zero
  STORE_HILO 31
  li    $t0, 0x80000005
  divu  $zero, $t0, $zero
  STORE_HILO 33
  li    $t0, -7
  li    $t1, 2
  div   $zero, $t0, $t1
  STORE_HILO 35
  li    $t0, 0xFFFFFFF9
  divu  $zero, $t0, $t1
  STORE_HILO 37

  # 39..50: multiply and the multiply-accumulate family.
  li    $t0, -3
  li    $t1, 0x7FFFFFFF
  mult  $t0, $t1
  STORE_HILO 39
  multu $t0, $t1
  STORE_HILO 41
  li    $t7, 1
  mthi  $t7
  li    $t7, 0xFFFFFFFF
  mtlo  $t7
  madd  $t0, $t1
  STORE_HILO 43
  maddu $t0, $t1
  STORE_HILO 45
  msub  $t0, $t1
  STORE_HILO 47
  msubu $t0, $t1
  STORE_HILO 49

  # 51..68: the Allegrex bit operations on x = 0x12345678, y = 0x80F0FF81.
  li    $t0, 0x12345678
  li    $t1, 0x80F0FF81
  ext   $t2, $t0, 4, 8
  STORE 51, $t2
  move  $t2, $t1
  ins   $t2, $t0, 8, 12
  STORE 52, $t2
  seb   $t2, $t1
  STORE 53, $t2
  seh   $t2, $t1
  STORE 54, $t2
  wsbh  $t2, $t0
  STORE 55, $t2
  wsbw  $t2, $t0
  STORE 56, $t2
  rotr  $t2, $t0, 12
  STORE 57, $t2
  li    $t7, 36
  rotrv $t2, $t0, $t7
  STORE 58, $t2
  max   $t2, $t0, $t1
  STORE 59, $t2
  min   $t2, $t0, $t1
  STORE 60, $t2
  clz   $t2, $t0
  STORE 61, $t2
  clz   $t2, $zero
  STORE 62, $t2
  clo   $t2, $t1
  STORE 63, $t2
  li    $t7, -1
  clo   $t2, $t7
  STORE 64, $t2
  bitrev $t2, $t0
  STORE 65, $t2
  li    $t2, 0x55
  movz  $t2, $t0, $t4
  STORE 66, $t2
  li    $t2, 0x55
  movn  $t2, $t0, $t4
  STORE 67, $t2
  ext   $t2, $t1, 0, 32
  STORE 68, $t2

  # 69..76: lwl/lwr pairs at the four offsets of buf (bytes 0x00..0x0F).
  la    $t8, buf
  lwl   $t2, 3($t8)
  lwr   $t2, 0($t8)
  STORE 69, $t2
  lwl   $t2, 4($t8)
  lwr   $t2, 1($t8)
  STORE 70, $t2
  lwl   $t2, 5($t8)
  lwr   $t2, 2($t8)
  STORE 71, $t2
  lwl   $t2, 6($t8)
  lwr   $t2, 3($t8)
  STORE 72, $t2
  # a single lwl or lwr merges into the old register
  li    $t2, 0xAAAAAAAA
  lwl   $t2, 1($t8)
  STORE 73, $t2
  li    $t2, 0xAAAAAAAA
  lwr   $t2, 1($t8)
  STORE 74, $t2
  li    $t2, 0xAAAAAAAA
  lwl   $t2, 7($t8)
  STORE 75, $t2
  li    $t2, 0xAAAAAAAA
  lwr   $t2, 4($t8)
  STORE 76, $t2

  # 77..80: swl/swr of 0x11223344 at buf2 + 1, then a single swl and swr.
  la    $t8, buf2
  li    $t0, 0x11223344
  swl   $t0, 4($t8)
  swr   $t0, 1($t8)
  lw    $t2, 0($t8)
  STORE 77, $t2
  lw    $t2, 4($t8)
  STORE 78, $t2
  swl   $t0, 9($t8)
  lw    $t2, 8($t8)
  STORE 79, $t2
  swr   $t0, 14($t8)
  lw    $t2, 12($t8)
  STORE 80, $t2

  # 81: a count-down loop with the decrement in the delay slot.
  li    $t0, 10
  li    $t2, 0
11:
  addu  $t2, $t2, $t0
  bnez  $t0, 11b
  addiu $t0, $t0, -1
  STORE 81, $t2

  lw    $ra, 12($sp)
  lw    $s0, 8($sp)
  jr    $ra
  addiu $sp, $sp, 16
  .size ops_asm_run, . - ops_asm_run

  .data
  .balign 16
buf:
  .byte 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07
  .byte 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F
buf2:
  .word 0xA0A1A2A3, 0xB0B1B2B3, 0xC0C1C2C3, 0xD0D1D2D3
