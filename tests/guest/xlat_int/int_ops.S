/* Integer instructions over every pair of a table of edge values: each result
   is stored in order at 0x09000000, so a translated run and an interpreted run
   must agree word for word. No add or sub here: the interpreter stops on their
   overflow while translated code wraps (xlat_overflow shows both sides). */

  .include "allegrex.inc"
  .set mips32r2
  .set noreorder


#define OUT $s6

.macro PUT reg
  sw    \reg, 0(OUT)
  addiu OUT, OUT, 4
.endm
/* rd = rs op rt for x = s1, y = s2, both orders. */
.macro R3 op
  \op   $t0, $s1, $s2
  PUT   $t0
  \op   $t0, $s2, $s1
  PUT   $t0
.endm
.macro SHIFT op, amount
  \op   $t0, $s1, \amount
  PUT   $t0
.endm
.macro IMM op, value
  \op   $t0, $s1, \value
  PUT   $t0
.endm
.macro HILO op
  mthi  $s1
  mtlo  $s2
  \op   $s1, $s2
  mfhi  $t0
  PUT   $t0
  mflo  $t0
  PUT   $t0
.endm
.macro HILO_DIV op
  mthi  $s1
  mtlo  $s2
  \op   $zero, $s1, $s2
  mfhi  $t0
  PUT   $t0
  mflo  $t0
  PUT   $t0
.endm
.macro UNARY op
  \op   $t0, $s1
  PUT   $t0
.endm

  .section .rodata
  .balign 4
values:
  .word 0, 1, 2, 7, 31, 32, 33, 0x7FFF, 0x8000, 0xFFFF, 0x12345678, 0x7FFFFFFF
  .word 0x80000000, 0x80000001, 0xFFFF8000, 0xFFFFFFF9, 0xFFFFFFFE, 0xFFFFFFFF
values_end:

  .text
  .globl main
  .type main, @function
main:
  lui   OUT, 0x0900
  la    $s3, values
1:la    $s4, values
2:lw    $s1, 0($s3)
  lw    $s2, 0($s4)

  R3 addu
  R3 subu
  R3 and
  R3 or
  R3 xor
  R3 nor
  R3 slt
  R3 sltu
  R3 max
  R3 min
  R3 sllv
  R3 srlv
  R3 srav
  R3 rotrv
  R3 movz
  R3 movn
  HILO mult
  HILO multu
  HILO_DIV div
  HILO_DIV divu
  HILO madd
  HILO maddu
  HILO msub
  HILO msubu
  /* div into zero: rs and rt as given, no check inserted by the assembler */
  div   $zero, $s1, $s2
  mfhi  $t0
  PUT   $t0
  mflo  $t0
  PUT   $t0
  divu  $zero, $s2, $s1
  mfhi  $t0
  PUT   $t0
  mflo  $t0
  PUT   $t0

  SHIFT sll, 0
  SHIFT sll, 1
  SHIFT sll, 31
  SHIFT srl, 0
  SHIFT srl, 17
  SHIFT srl, 31
  SHIFT sra, 0
  SHIFT sra, 4
  SHIFT sra, 31
  SHIFT rotr, 0
  SHIFT rotr, 1
  SHIFT rotr, 31
  IMM   addiu, 1
  IMM   addiu, -32768
  IMM   addiu, 32767
  IMM   slti, -32768
  IMM   slti, 7
  IMM   sltiu, -1
  IMM   sltiu, 1
  IMM   sltiu, 0x7FFF
  IMM   andi, 0x8000
  IMM   andi, 0xFFFF
  IMM   ori, 0xF983
  IMM   xori, 0x8000
  lui   $t0, 0x8000
  PUT   $t0
  UNARY seb
  UNARY seh
  UNARY wsbh
  UNARY wsbw
  UNARY bitrev
  UNARY clz
  UNARY clo
  ext   $t0, $s1, 0, 1
  PUT   $t0
  ext   $t0, $s1, 4, 8
  PUT   $t0
  ext   $t0, $s1, 0, 32
  PUT   $t0
  ext   $t0, $s1, 31, 1
  PUT   $t0
  move  $t0, $s2
  ins   $t0, $s1, 4, 8
  PUT   $t0
  move  $t0, $s2
  ins   $t0, $s1, 0, 32
  PUT   $t0
  move  $t0, $s2
  ins   $t0, $s1, 31, 1
  PUT   $t0
  /* Destination r0 and a destination that is also both sources. */
  addu  $zero, $s1, $s2
  PUT   $zero
  move  $t0, $s1
  addu  $t0, $t0, $t0
  PUT   $t0

  addiu $s4, $s4, 4
  la    $t1, values_end
  bne   $s4, $t1, 2b
  nop
  addiu $s3, $s3, 4
  bne   $s3, $t1, 1b
  nop
  jr    $ra
  move  $v0, $zero
  .size main, . - main
