/* The translator's fixture program: small functions at fixed addresses that
   the corpus tests enter directly, block by block (layout in fixtures.h). */

#include "fixtures.h"
  .include "vfpu.inc"

  .set mips32r2
  .set noreorder
  .set noat

#define SLOT(k) .org (k) * FIX_SLOT_BYTES
#define RET jr $ra; nop

  .section .text.xlat_fixtures,"ax",@progbits
  .balign 0x4000
fixture_unit1:
SLOT(SLOT_FIRST_WORD)
  addiu $v0, $v0, 1
  RET
SLOT(SLOT_DIV)
  div   $zero, $a0, $a1
  mfhi  $v0
  mflo  $v1
  RET
SLOT(SLOT_DIVU)
  divu  $zero, $a0, $a1
  mfhi  $v0
  mflo  $v1
  RET
SLOT(SLOT_MULT)
  mult  $a0, $a1
  mfhi  $v0
  mflo  $v1
  RET
SLOT(SLOT_MULTU)
  multu $a0, $a1
  mfhi  $v0
  mflo  $v1
  RET
SLOT(SLOT_ADDIU)
  addiu $v0, $a0, 1
  addiu $v1, $a0, -32768
  RET
SLOT(SLOT_SLTI)
  sltiu $v0, $a0, -1
  slti  $v1, $a0, -32768
  RET
SLOT(SLOT_LOGIC_IMM)
  andi  $v0, $a0, 0x8000
  ori   $v1, $a0, 0xF983
  RET
SLOT(SLOT_VAR_SHIFT)
  sllv  $v0, $a0, $a1
  srav  $v1, $a0, $a1
  RET
SLOT(SLOT_ROTR)
  rotr  $v0, $a0, 1
  rotr  $v1, $a0, 0
  RET
SLOT(SLOT_MAXMIN)
  max   $v0, $a0, $a1
  min   $v1, $a0, $a1
  RET
SLOT(SLOT_SEB_SEH)
  seb   $v0, $a0
  seh   $v1, $a0
  RET
SLOT(SLOT_WSBW_XORI)
  wsbw  $v0, $a0
  xori  $v1, $a0, 0x8000
  RET
SLOT(SLOT_MOVZ_MOVN)
  movz  $v0, $a0, $a1
  movn  $v1, $a0, $a1
  RET
SLOT(SLOT_R0_DOUBLE)
  addu  $zero, $a0, $a1
  addu  $a2, $a2, $a2
  RET
SLOT(SLOT_ADD_SUB)
  add   $v0, $a0, $a1
  sub   $v1, $a0, $a1
  RET
SLOT(SLOT_ROTRV_SRLV)
  rotrv $v0, $a0, $a1
  srlv  $v1, $a0, $a1
  RET
SLOT(SLOT_FPU_NO_FMA)
  mtc1  $a0, $f0
  mtc1  $a1, $f1
  mul.s $f2, $f0, $f0
  sub.s $f3, $f2, $f1
  mfc1  $v0, $f3
  mfc1  $v1, $f2
  RET
SLOT(SLOT_ADDI_SRA)
  addi  $v0, $a0, 1
  sra   $v1, $a0, 31
  RET

SLOT(SLOT_MUL_CHAIN)
  sll   $v0, $a0, 8
  subu  $v0, $v0, $a2
  subu  $a3, $zero, $a0
1:addu  $v0, $v0, $a0
  sll   $v0, $v0, 7
  addu  $v0, $v0, $a0
  sll   $v1, $v0, 5
  addu  $v0, $v0, $v1
  subu  $v0, $v0, $a0
  addiu $v0, $v0, 12345
  lui   $a2, 0x1234
  addiu $a2, $a2, -1
  bnez  $a1, 1b
  addiu $a1, $a1, -1
  RET

SLOT(SLOT_LW)
  lw    $v0, 0($a0)
  RET
SLOT(SLOT_LB_LBU)
  lb    $v0, 0($a0)
  lbu   $v1, 0($a0)
  RET
SLOT(SLOT_LH_LHU)
  lh    $v0, 0($a0)
  lhu   $v1, 0($a0)
  RET
SLOT(SLOT_SB)
  sb    $a1, 0($a0)
  RET
SLOT(SLOT_SH)
  sh    $a1, 0($a0)
  RET
SLOT(SLOT_SW)
  sw    $a1, 0($a0)
  RET
SLOT(SLOT_LW_MINUS8)
  lw    $v0, -8($a0)
  RET
SLOT(SLOT_LWR_LWL)
  move  $v0, $a1
  lwr   $v0, 0x12($a0)
  lwl   $v0, 0x15($a0)
  RET
SLOT(SLOT_LWR)
  move  $v0, $a1
  lwr   $v0, 0x12($a0)
  RET
SLOT(SLOT_LWC1_SWC1)
  lwc1  $f4, 0($a0)
  swc1  $f4, 4($a0)
  mfc1  $v0, $f4
  RET
SLOT(SLOT_LW_R0)
  lw    $zero, 0($a0)
  RET
SLOT(SLOT_LV_Q)
  lv.q  C000, 0, $a0
  sv.q  R000, 0, $a1
  RET
SLOT(SLOT_DELAY_LOAD)
  addiu $a2, $a2, 1
  beqz  $a1, 1f
  lw    $v0, 0($a0)
  li    $v1, 2
  RET
1:li    $v1, 1
  RET
SLOT(SLOT_JAL_DELAY_STORE)
  move  $t0, $ra
  jal   2f
  sw    $a1, 0($a0)
  move  $ra, $t0
  RET
2:jr    $ra
  addiu $v1, $v1, 1

SLOT(SLOT_BEQ_DELAY_WRITES)
  beq   $a0, $a1, 1f
  move  $a1, $a0
  li    $v0, 2
  RET
1:li    $v0, 1
  RET
SLOT(SLOT_BEQZ_DELAY_LUI)
  beqz  $a0, 1f
  lui   $a0, 0x3C88
  li    $v0, 2
  RET
1:li    $v0, 1
  RET
SLOT(SLOT_BNEZL)
  bnezl $a2, 1f
  addiu $a0, $a2, 0x50
  li    $v0, 2
  RET
1:li    $v0, 1
  RET
SLOT(SLOT_BGTZL_STORE)
  bgtzl $a0, 1f
  sb    $zero, 0xA0($s0)
  li    $v0, 2
  RET
1:li    $v0, 1
  RET
SLOT(SLOT_SIGN_BRANCHES)
  move  $v0, $zero
  blez  $a0, 1f
  nop
  ori   $v0, $v0, 1
1:bgtz  $a0, 2f
  nop
  ori   $v0, $v0, 2
2:bltz  $a0, 3f
  nop
  ori   $v0, $v0, 4
3:bgez  $a0, 4f
  nop
  ori   $v0, $v0, 8
4:RET
SLOT(SLOT_JR_A0)
  jr    $a0
  nop
SLOT(SLOT_JALR_A1)
  jalr  $a1
  addu  $a1, $a0, $a2
  RET
SLOT(SLOT_JR_RA_DELAY_WRITES_RA)
  jr    $ra
  move  $ra, $a0
SLOT(SLOT_BREAK7)
  addiu $v0, $v0, 1
  .word 0x000001CD        /* break 7 */
  addiu $v1, $v1, 1
  RET
SLOT(SLOT_BREAK0)
  .word 0x0000000D        /* break 0 */
  RET
SLOT(SLOT_LL_SC)
  .word 0xC0820000        /* ll v0, 0(a0) */
  .word 0xE0850004        /* sc a1, 4(a0) */
  RET
SLOT(SLOT_SYSCALL)
  syscall 0x2010
  RET
SLOT(SLOT_COUNT_LOOP)
  move  $v0, $zero
1:addiu $v0, $v0, 1
  bne   $v0, $a0, 1b
  nop
  RET
SLOT(SLOT_BRANCH_IN_DELAY)
  .word 0x10000002        /* b +2 */
  .word 0x10000001        /* b +1, in the delay slot */
  RET

SLOT(SLOT_MEMORY_CALLS)
  RET
  jal   fixture_unit1 + SLOT_LW * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_LB_LBU * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_LH_LHU * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_SB * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_SH * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_SW * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_LW_MINUS8 * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_LWC1_SWC1 * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_LW_R0 * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_LV_Q * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_DELAY_LOAD * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_JAL_DELAY_STORE * FIX_SLOT_BYTES
  nop
  jal   fixture_unit1 + SLOT_MUL_CHAIN * FIX_SLOT_BYTES
  nop

SLOT(SLOT_MAIN)
  .globl main
  .type main, @function
main:
  RET

  .org 0x3FF8
  beqz  $v0, unit2_taken
  lui   $a0, 0x08B1

/* Unit 2 */
  .org 0x4000
  li    $v1, 7
  RET
  .org 0x4020
unit2_taken:
  li    $v1, 9
  RET

  .org 0x4100             /* FIX_REDISPATCH_LOOP */
1:jal   2f
  nop
  addiu $a0, $a0, -1      /* FIX_REDISPATCH_RETURN */
  bnez  $a0, 1b
  nop
  jr    $t1
  nop
2:jr    $ra
  addiu $t0, $t0, 1

  .org 0x4200             /* FIX_BREAK_LOOP */
  move  $t1, $ra
  li    $t2, 5
1:jal   breaker
  nop
  addiu $t2, $t2, -1
  bnez  $t2, 1b
  nop
  jr    $t1
  nop

  .org 0x7FFC
  blezl $s0, unit3_taken
/* Unit 3 */
  subu  $s3, $s1, $s4
  li    $v1, 2
  RET
  .org 0x801C
unit3_taken:
  li    $v1, 8
  RET

  .org 0x8100             /* FIX_BREAKER */
breaker:
  addiu $t3, $t3, 1
  .word 0x000001CD        /* break 7 */
  RET

  .org 0xBFFC
  jal   fixture_unit1
/* Unit 4 */
  addiu $a3, $a3, 5
  li    $v1, 4
  RET
