/* FPU instructions over the edge cases of fpu_cases.h, results stored in
   order at 0x09000000. The values go in through mtc1 and out through mfc1 and
   cfc1, so every case also passes bits through the moves. */

  .include "allegrex.inc"
  .set noreorder
  .set noat

#define OUT $s6

.macro PUT reg
  sw    \reg, 0(OUT)
  addiu OUT, OUT, 4
.endm
.macro BIN op, a, b
  li    $t0, \a
  li    $t1, \b
  mtc1  $t0, $f2
  mtc1  $t1, $f4
  \op   $f6, $f2, $f4
  mfc1  $t2, $f6
  PUT   $t2
.endm
.macro UN op, a
  li    $t0, \a
  mtc1  $t0, $f2
  \op   $f6, $f2
  mfc1  $t2, $f6
  PUT   $t2
.endm
.macro UN_RM op, fcr, a
  li    $t3, \fcr
  ctc1  $t3, $31
  UN    \op, \a
  ctc1  $zero, $31
.endm
.macro MUL_SUB a, b, c
  li    $t0, \a
  li    $t1, \b
  li    $t3, \c
  mtc1  $t0, $f2
  mtc1  $t1, $f4
  mtc1  $t3, $f8
  mul.s $f6, $f2, $f4
  sub.s $f6, $f6, $f8
  mfc1  $t2, $f6
  PUT   $t2
.endm
.macro MEM w
  li    $t0, \w
  sw    $t0, 0($s7)
  lwc1  $f10, 0($s7)
  swc1  $f10, 4($s7)
  lw    $t2, 4($s7)
  PUT   $t2
.endm
.macro CMP op, fcr, a, b
  li    $t3, \fcr
  ctc1  $t3, $31
  li    $t0, \a
  li    $t1, \b
  mtc1  $t0, $f2
  mtc1  $t1, $f4
  \op   $f2, $f4
  cfc1  $t2, $31
  PUT   $t2
  ctc1  $zero, $31
.endm

#define FPU_BIN(op, a, b, r) BIN op, a, b
#define FPU_UN(op, a, r) UN op, a
#define FPU_UN_RM(op, fcr, a, r) UN_RM op, fcr, a
#define FPU_MUL_SUB(a, b, c, r) MUL_SUB a, b, c
#define FPU_MEM(w, r) MEM w
#define FPU_CMP(op, fcr, a, b, after) CMP op, fcr, a, b

  .text
  .globl main
  .type main, @function
main:
  lui   OUT, 0x0900
  lui   $s7, 0x0910
#include "fpu_cases.h"
  jr    $ra
  move  $v0, $zero
  .size main, . - main
