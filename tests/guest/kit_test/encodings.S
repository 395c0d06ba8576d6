/* Encodings of the kit's macros, each followed by the word it must produce
   and the source line; kit_test compares the pairs. The expected words come
   from the Allegrex/VFPU field layout (opcode, rs/rt/rd, size bits 7 and 15,
   register numbers matrix<<2 | column | row<<5). */

#include "vfpu.inc"

#define CHECK(expected, ...) __VA_ARGS__ ; .word expected, __LINE__

.set noreorder
.text
.globl main
main:
  jr $ra
  move $v0, $zero

.section .encodings,"",@progbits
/* Allegrex integer macros, named and numbered registers */
CHECK(0x009F102C, max $v0, $a0, $ra)
CHECK(0x012A402D, min $t0, $t1, $t2)
CHECK(0x03C01016, clz $v0, $s8)
CHECK(0x00A02017, clo $4, $5)
CHECK(0x0085001C, madd $a0, $a1)
CHECK(0x0085001D, maddu $4, $5)
CHECK(0x0319002E, msub $t8, $t9)
CHECK(0x0001002F, msubu $zero, $at)
CHECK(0x7C0940E0, wsbw $t0, $t1)
CHECK(0x7C094520, bitrev $t0, $t1)
/* what gas itself encodes under mips32r2, as the Allegrex does */
.set push
.set mips32r2
CHECK(0x7C031420, seb $v0, $v1)
CHECK(0x7C052620, seh $a0, $a1)
CHECK(0x7C0520A0, wsbh $a0, $a1)
CHECK(0x002520C2, rotr $a0, $a1, 3)
CHECK(0x00C52046, rotrv $a0, $a1, $a2)
CHECK(0x7CA43900, ext $a0, $a1, 4, 8)
CHECK(0x7CA45904, ins $a0, $a1, 4, 8)
.set pop
/* no sync before ll (-mno-fix-loongson3-llsc) */
CHECK(0xC0880008, ll $t0, 8($a0))
CHECK(0xE0880008, sc $t0, 8($a0))

/* VFPU arithmetic; the first seven are words whose decoding is documented */
CHECK(0x60800000, vsub.s S000, S000, S000)
CHECK(0x61000000, vsbn.s S000, S000, S000)
CHECK(0xF2808000, vcrsp.t C000, C000, C000)
CHECK(0xF2808080, vqmul.q C000, C000, C000)
CHECK(0x66808000, vcrs.t C000, C000, C000)
CHECK(0xD2A80000, vcmovf.s S000, S000, 0)
CHECK(0xD2A00000, vcmovt.s S000, S000, 0)
CHECK(0x60088481, vadd.q C010, C100, C200)
CHECK(0x60008040, vadd.t C001, C000, C000)
CHECK(0x642020E0, vmul.p R002, R000, R000)
CHECK(0x64818080, vdot.q S000, C000, C010)
CHECK(0x65028100, vscl.t C000, C010, S020)
CHECK(0x6D252525, vmin.s S111, S111, S111)
CHECK(0x6C018081, vcmp.q EQ, C000, C010)
CHECK(0x6C200003, vcmp.s 3, S000, S001)
CHECK(0xD0008884, vmov.q C100, C200)
CHECK(0xD0068080, vzero.q C000)
CHECK(0xD007007F, vone.s S733)
CHECK(0xD0038080, vidt.q C000)
CHECK(0xD0690000, vcst.s S000, 9)
CHECK(0xD2308480, vf2iz.q C000, C100, 16)
CHECK(0xD2812000, vi2f.s S000, S001, 1)
CHECK(0xD3800000, vwbn.s S000, S000, 0x80)
CHECK(0xD0202000, vrnds.s S001)
CHECK(0xD0450180, vsocp.p C000, C010)
CHECK(0xD0408180, vsrt1.q C000, C010)
CHECK(0xD0500300, vmfvc S000, 3)
CHECK(0xD0512003, vmtvc 3, S001)

/* matrices and transforms */
CHECK(0xF0088480, vmmul.q M000, M100, M200)
CHECK(0xF1888480, vtfm4.q C000, M100, C200)
CHECK(0xF1888400, vhtfm4.q C000, M100, C200)
CHECK(0xF1088400, vtfm3.t C000, M100, C200)
CHECK(0xF1080480, vhtfm3.t C000, M100, C200)
CHECK(0xF0880480, vtfm2.p C000, M100, C200)
CHECK(0xF0880400, vhtfm2.p C000, M100, C200)
CHECK(0xF3838080, vmidt.q M000)
CHECK(0xF3868004, vmzero.t M100)
CHECK(0xF38700C0, vmone.p M002)
CHECK(0xF3A10180, vrot.p C000, S010, 1)

/* prefixes, immediates, moves */
CHECK(0xDC0000E4, vpfxs 0xE4)
CHECK(0xDD008064, vpfxt 0x8064)
CHECK(0xDE000100, vpfxd 0x100)
CHECK(0xDF00FFFF, viim.s S000, -1)
CHECK(0xDF660005, viim.s S123, 5)
CHECK(0xDF803C00, vfim.s S000, 0x3C00)
CHECK(0x48680083, mfv $t0, VFPU_CC)
CHECK(0x48E40025, mtv $a0, S111)

/* loads and stores */
CHECK(0xD4000002, lvr.q C000, 0, $zero)
CHECK(0xD4800004, lvl.q C000, 4, $a0)
CHECK(0xF4A10002, svr.q C010, 0, $a1)
CHECK(0xD8850011, lv.q R110, 16, $a0)
CHECK(0xFBA0FFF0, sv.q C000, -16, $sp)
CHECK(0xCBA6FFFF, lv.s S123, -4, $sp)
CHECK(0xE8800000, sv.s S000, 0, $a0)

/* branches (offsets count from the delay slot) and the rest */
CHECK(0x4909FFFF, bvt 2, .)
CHECK(0x49170002, bvtl 5, . + 12)
CHECK(0x49000000, bvf 0, . + 4)
CHECK(0xFFFF040D, vflush)
