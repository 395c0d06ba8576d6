/* VFPU edge cases, .word-encoded through the kit's vfpu.inc. Matrix 0 holds
   column c, row r = 10c + r; the other matrices are the cases' own. Results
   go out in order at 0x09000000, one group per case, in the order that
   tests/corpus/vfpu_edge_test.cpp lists them. */

  .include "vfpu.inc"
  .set noreorder
  .set noat

#define OUT $s6
/* Byte offsets of the value rows from m0: 64 bytes of matrix, then 16 a row. */
#define OFF_V123 64
#define OFF_V456 80
#define OFF_V406 96
#define OFF_VSAT 112
#define OFF_VZEROS 128
#define OFF_VPAIR 144
#define OFF_VPAIRN 160
#define OFF_VDENORM 176
#define OFF_VTWO 192
#define OFF_VOLD 208
#define OFF_VANGLE 224
#define OFF_VNAN0 240
#define OFF_VNAN1 256
#define OFF_VNAN2 272
#define OFF_VORDA 288
#define OFF_VORDB 304

.macro PUTQ vreg
  sv.q  \vreg, 0, OUT
  addiu OUT, OUT, 16
.endm
.macro PUTS vreg
  sv.s  \vreg, 0, OUT
  addiu OUT, OUT, 4
.endm
.macro PUTW reg
  sw    \reg, 0(OUT)
  addiu OUT, OUT, 4
.endm
/* The three prefix words. */
.macro PUTPFX
  mfv   $t0, VFPU_PFXS
  PUTW  $t0
  mfv   $t0, VFPU_PFXT
  PUTW  $t0
  mfv   $t0, VFPU_PFXD
  PUTW  $t0
.endm

  .section .rodata
  .balign 16
m0:      .float 0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33
v123:    .float 1, 2, 3, 0
v456:    .float 4, 5, 6, 0
v406:    .float 4, 0, 6, 0
vsat:    .word 0x7FC00000, 0xBF000000, 0x40E00000, 0x80000000   # NaN, -0.5, 7, -0
vzeros:  .word 0x80000000, 0x00000000, 0x80000000, 0x7FC00000   # -0, +0, -0, NaN
vpair:   .word 0x3F800000, 0x3F800800, 0, 0                     # 1, 1 + 2^-12
vpairn:  .word 0xBF800000, 0x3F800800, 0, 0                     # -1, 1 + 2^-12
vdenorm: .word 0x00400000, 0x3F800000, 0, 0
vtwo:    .word 0x40000000, 0x00000000, 0, 0
vold:    .word 0x40000000, 0xC0400000, 0x3F000000, 0x7FC00000   # 2, -3, 0.5, NaN
vangle:  .float 1.0, 0, 0, 0
vnan0:   .word 0xFFC00000, 0, 0, 0                              # -NaN
vnan1:   .word 0xFFC00000, 0x40000000, 0, 0                     # -NaN, 2
vnan2:   .word 0x7FC00000, 0, 0, 0                              # +NaN
vorda:   .word 0xFFC00000, 0x7F800000, 0x80000000, 0x3F800000   # -NaN, +inf, -0, 1
vordb:   .word 0xFF800000, 0x7FC00000, 0x00000000, 0x3F800000   # -inf, +NaN, +0, 1

  .text
  .globl main
  .type main, @function
main:
  /* A fresh context holds 0 in every prefix word: start from the identity prefixes. */
  vpfxs 0xE4
  vpfxt 0xE4
  vpfxd 0
  lui   OUT, 0x0900
  la    $s7, m0
  lv.q  C000, 0, $s7
  lv.q  C010, 16, $s7
  lv.q  C020, 32, $s7
  lv.q  C030, 48, $s7

  /* 1. A quad field at start row 2 names rows 2, 3, 0, 1; with bit 5 the columns 2, 3, 0, 1 of the row. */
  vmov.q C100, C002
  PUTQ  C100
  vmov.q C110, R002
  PUTQ  C110
  /* 2. The single field 0x61 is matrix 0, column 1, row 3. */
  mfv   $t0, 0x61
  PUTW  $t0
  /* 3. SPFX 0x8024 on a triple vdot of column 3 with itself: lanes (x, y, z, 0), three lanes. */
  vpfxs 0x8024
  vdot.t S120, C030, C030
  PUTS  S120
  /* SPFX 0xF000: every lane the constant 0. */
  vpfxs 0xF000
  vmov.q C130, C030
  PUTQ  C130
  /* 4. Constant with abs and swizzle 1: 1/3; with negate as well: -1/3. */
  vpfxs 0x1101
  vmov.s S200, S000
  PUTS  S200
  vpfxs 0x11101
  vmov.s S200, S000
  PUTS  S200
  /* 5. Swizzle 3 on a triple and 1 on a single read 0. */
  vmzero.q M200
  vpfxs 0xE7
  vmov.t C210, C030
  PUTQ  C210
  vpfxs 0xE5
  vmov.s S220, S030
  PUTS  S220
  /* 6. DPFX 0x900 masks lanes 0 and 3. */
  vmov.q C230, C030
  vpfxd 0x900
  vone.q C230
  PUTQ  C230
  /* 7. Saturation: mode 1 takes NaN and -0.5 to 0, -0 to +0; mode 3 NaN to -1 and 7 to 1, -0 stays. */
  lv.q  C300, OFF_VSAT, $s7
  vpfxd 0x55
  vmov.q C310, C300
  PUTQ  C310
  vpfxd 0xFF
  vmov.q C320, C300
  PUTQ  C320
  /* 8. Prefixes reset after vcmp and after an instruction with every lane masked. */
  vpfxs 0x12345
  vpfxt 0x54321
  vpfxd 0xABC
  vcmp.q LT, C000, C010
  PUTPFX
  vmov.q C330, C030
  vpfxs 0x1234
  vpfxd 0xF00
  vmov.q C330, C000
  PUTQ  C330
  PUTPFX
  /* 9. vsqrt of -0, vrsq of +0, vrcp of -0, and each of a NaN. */
  lv.q  C400, OFF_VZEROS, $s7
  vsqrt.q C410, C400
  PUTQ  C410
  vrsq.q C420, C400
  PUTQ  C420
  vrcp.q C430, C400
  PUTQ  C430
  /* 10. Constants 2 and 1 in lane 3 of a triple vdot add 2 x 1. */
  lv.q  C500, OFF_V123, $s7
  lv.q  C510, OFF_V456, $s7
  vpfxs 0x80A4
  vpfxt 0x8064
  vdot.t S520, C500, C510
  PUTS  S520
  /* 11. The pair dot of (1, 1 + 2^-12) with (-1, 1 + 2^-12), by vdot and by vmmul. */
  lv.q  C600, OFF_VPAIR, $s7
  lv.q  C610, OFF_VPAIRN, $s7
  vdot.p S620, C600, C610
  PUTS  S620
  vmmul.p M720, M600, M610
  PUTQ  C720
  /* 12. The exact dot of a denormal lane gives +0. */
  lv.q  C630, OFF_VDENORM, $s7
  lv.q  C600, OFF_VTWO, $s7
  vdot.p S620, C630, C600
  PUTS  S620
  /* 13. vcmp LT of a triple changes bits 0-2, 4 and 5 only; NaN compares false for LT, GT and EZ. */
  li    $t1, -1
  mtv   $t1, VFPU_CC
  lv.q  C510, OFF_V406, $s7
  vcmp.t LT, C500, C510
  mfv   $t0, VFPU_CC
  PUTW  $t0
  mtv   $zero, VFPU_CC
  vcmp.q EZ, C400, C400
  mfv   $t0, VFPU_CC
  PUTW  $t0
  li    $t1, 0x3F
  mtv   $t1, VFPU_CC
  vcmp.s GT, S403, S000
  mfv   $t0, VFPU_CC
  PUTW  $t0
  /* 14. vcmovt with CC bit 0 clear writes the old lanes back through saturation. */
  mtv   $zero, VFPU_CC
  lv.q  C530, OFF_VOLD, $s7
  vpfxd 0x55
  vcmovt.q C530, C000, 0
  PUTQ  C530
  /* 15. vtfm3 writes lanes 0 and 1 although DPFX masks them; only lane 2 takes lane 0's mask. */
  vmzero.q M400
  vmov.q C430, C030
  vpfxd 0x700
  vtfm3.t C430, M000, C500
  PUTQ  C430
  /* 16. The cosine lane of vrot is written even when DPFX masks it, and never saturated. */
  lv.q  C600, OFF_VANGLE, $s7
  vmov.q C610, C030
  vpfxd 0xF05
  vrot.q C610, S600, 1
  PUTQ  C610
  /* 17. vmmul ignores the prefixes and resets them. */
  vpfxs 0xF000
  vpfxt 0xF000
  vpfxd 0xF00
  vmmul.q M720, M000, E000
  PUTQ  C720
  PUTPFX
  /* 18. A prefix pending across lv.q applies to the loaded values. */
  vpfxs 0x100E4
  lv.q  C730, OFF_V123, $s7
  vmov.q C730, C730
  PUTQ  C730
  /* 19. Sums of products with two NaN operands give the first of them, whichever factor
     the host's multiply-add took first: vtfm2's rows, vmmul and vdot. */
  lv.q  C100, OFF_VNAN0, $s7
  lv.q  C110, OFF_VNAN1, $s7
  lv.q  C120, OFF_VNAN2, $s7
  vtfm2.p C130, M100, C120
  PUTS  S130
  PUTS  S131
  vmmul.p M200, M100, M120
  PUTS  S200
  PUTS  S201
  vdot.p S210, C100, C120
  PUTS  S210
  /* 20. vmin and vmax order infinities and NaNs by their bits; -0 and +0 tie and take vt. */
  lv.q  C600, OFF_V123, $s7
  lv.q  C610, OFF_V456, $s7
  lv.q  C620, OFF_V406, $s7
  lv.q  C630, OFF_VORDA, $s7
  lv.q  C700, OFF_VORDB, $s7
  vmin.q C710, C630, C700
  PUTQ  C710
  vmax.q C720, C630, C700
  PUTQ  C720
  /* 21. vmin.p under SPFX 0x1000C: lane 0 negated, lane 1 reads past the pair and gives +0. */
  vmov.q C710, C030
  vpfxs 0x1000C
  vmin.p C710, C600, C610
  PUTQ  C710
  /* 22. The same prefix through mtv, which the translator cannot follow, on vmax.p. */
  vmov.q C710, C030
  li    $t1, 0x1000C
  mtv   $t1, VFPU_PFXS
  vmax.p C710, C600, C610
  PUTQ  C710
  /* 23. vhdp.p of (-NaN, 1) with (-inf, +NaN): the NaN comes out with its sign cleared. */
  vhdp.p S730, C630, C700
  PUTS  S730
  /* 24. vhdp.t of (1, 2, 1) with (-4, 5, 6) under TPFX negating lane 0. */
  vpfxt 0x100E4
  vhdp.t S730, C600, C610
  PUTS  S730
  /* 25. vcmp.p LT of (1, -2) with (4, 0) under SPFX negating lane 1, then of (1, 2) with
     the identity prefix written through mtv (tested at run time). */
  mtv   $zero, VFPU_CC
  vpfxs 0x200E4
  vcmp.p LT, C600, C620
  mfv   $t0, VFPU_CC
  PUTW  $t0
  mtv   $zero, VFPU_CC
  li    $t1, 0xE4
  mtv   $t1, VFPU_PFXS
  vcmp.p LT, C600, C620
  mfv   $t0, VFPU_CC
  PUTW  $t0

  jr    $ra
  move  $v0, $zero
  .size main, . - main
