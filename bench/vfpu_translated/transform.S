/* The VFPU benchmark's guest program: 256 vectors transformed by a 4 x 4
   matrix in a loop (vtfm4, then a dot product, a scale, an add and a vmov per
   vector), the matrix squared once a pass, and the XOR of every output word
   stored at 0x08A00000. */

  .include "vfpu.inc"
  .set noreorder
  .set noat

#define VECTORS 256
#define PASSES 400
#define INPUT 0x0900
#define OUTPUT 0x0910

  .section .rodata
  .balign 16
matrix:  .float 0.5, 0.25, 0, 0,  -0.25, 0.5, 0.125, 0,  0, -0.125, 0.5, 0,  1, 2, 3, 1

  .text
  .globl main
  .type main, @function
main:
  vpfxs 0xE4
  vpfxt 0xE4
  vpfxd 0
  la    $t0, matrix
  lv.q  C000, 0, $t0
  lv.q  C010, 16, $t0
  lv.q  C020, 32, $t0
  lv.q  C030, 48, $t0
  /* Input vector i is (i, i + 1, -i, 1). */
  lui   $s4, INPUT
  move  $t0, $s4
  move  $t1, $zero
  li    $t3, 0x3F800000
1:mtc1  $t1, $f0
  cvt.s.w $f0, $f0
  swc1  $f0, 0($t0)
  neg.s $f2, $f0
  swc1  $f2, 8($t0)
  addiu $t2, $t1, 1
  mtc1  $t2, $f0
  cvt.s.w $f0, $f0
  swc1  $f0, 4($t0)
  sw    $t3, 12($t0)
  addiu $t1, $t1, 1
  slti  $at, $t1, VECTORS
  bnez  $at, 1b
  addiu $t0, $t0, 16

  li    $s1, PASSES
  lui   $s3, OUTPUT
2:move  $t0, $s4
  move  $t2, $s3
  li    $t1, VECTORS
3:lv.q  C100, 0, $t0
  vtfm4.q C200, M000, C100
  vdot.q S300, C200, C100
  vscl.q C210, C200, S300
  vadd.q C220, C210, C100
  vmov.q C230, C220
  sv.q  C230, 0, $t2
  addiu $t0, $t0, 16
  addiu $t1, $t1, -1
  bnez  $t1, 3b
  addiu $t2, $t2, 16
  vmmul.q M400, M000, E000
  addiu $s1, $s1, -1
  bnez  $s1, 2b
  nop

  /* The checksum of the last pass's outputs. */
  move  $t0, $s3
  li    $t1, VECTORS * 4
  move  $v1, $zero
4:lw    $t2, 0($t0)
  xor   $v1, $v1, $t2
  addiu $t1, $t1, -1
  bnez  $t1, 4b
  addiu $t0, $t0, 4
  sv.q  C400, 0, $s3
  lui   $t0, 0x08A0
  sw    $v1, 0($t0)
  jr    $ra
  move  $v0, $zero
  .size main, . - main
