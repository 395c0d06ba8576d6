# VFPU cases of the guest program, one result group after another; out[k] is
# the word at a0 + 4k, in the order the runtime test lists them. Every result
# is stored as soon as it is computed, so registers are reused freely.

  .include "vfpu.inc"

  .set noreorder
  .set noat

  .section .rodata
  .align 4
v1234:   .float 1.0, 2.0, 3.0, 4.0
v456:    .float 4.0, 5.0, 6.0, 0.0
v5678:   .float 5.0, 6.0, 7.0, 8.0
vbig:    .float 16777216.0, 1.0, -16777216.0, 0.0
vones:   .float 1.0, 1.0, 1.0, 0.0
vsmall:  .word 0x3F800000, 0x33C00000, 0, 0        # 1 and 3 x 2^-25
vx:      .float 1.0, 0.0, 0.0, 0.0
vy:      .float 0.0, 1.0, 0.0, 0.0
v1236:   .float 1.0, 2.0, 3.0, 6.0
vhalf:   .word 0x477FF000, 0x33D6BF95, 0x477FE000, 0x80000000   # 65520, 1e-7, 65504, -0
vconv:   .word 0x00007E00, 0x7FFFFFFF, 0xFFFFFFFF, 0x00800000
vconv2:  .word 0x12345678, 0x9ABCDEF0, 0x00FF00FF, 0x000000FF
vround:  .float 2.5, -1.7, 1.2, 3.0
vspecial: .word 0x7FC00000, 0xFF800000, 3, 0x80000000         # NaN, -inf, the integer 3, -0
vrow0:   .float 1.0, 0.0, 5.0, 0.0
vrow1:   .float 0.0, 1.0, 6.0, 0.0
vrow2:   .float 0.0, 0.0, 1.0, 0.0
vpoint:  .float 1.0, 2.0, 99.0, 0.0
vsocpin: .float 0.25, 2.0, 0.0, 0.0
veq:     .float 1.0, 0.0, 3.0, 4.0

  .text
  .globl vfpu_cases_run
  .type vfpu_cases_run, @function
vfpu_cases_run:
  # Identity prefixes and a zero random state and condition, as for a fresh thread.
  vpfxs 0xE4
  vpfxt 0xE4
  vpfxd 0
  mtv   $zero, 131
  mtv   $zero, 136
  mtv   $zero, 137
  mtv   $zero, 138
  mtv   $zero, 139

  # 0-3: a reversing source prefix on a quad move.
  la    $t1, v1234
  lv.q  C000, 0, $t1
  vpfxs 0x1B
  vmov.q C010, C000
  sv.q  C010, 0, $a0

  # 4: a triple dot whose lane 3 takes the constants 2 and 1 from the prefixes: 34.
  la    $t1, v456
  lv.q  C010, 0, $t1
  vpfxs 0x80A4
  vpfxt 0x8064
  vdot.t S020, C000, C010
  sv.s  S020, 16, $a0

  # 5: the exact dot keeps the small term: (2^24, 1, -2^24).(1, 1, 1) = 1.
  la    $t1, vbig
  lv.q  C100, 0, $t1
  la    $t1, vones
  lv.q  C110, 0, $t1
  vdot.t S120, C100, C110
  sv.s  S120, 20, $a0

  # 6: the exact dot truncates: (1, 3 x 2^-25).(1, 1) = 0x3F800000.
  la    $t1, vsmall
  lv.q  C100, 0, $t1
  vdot.p S120, C100, C110
  sv.s  S120, 24, $a0

  # 8-11: vcrsp.t of x and y: z.
  la    $t1, vx
  lv.q  C100, 0, $t1
  la    $t1, vy
  lv.q  C110, 0, $t1
  vcrsp.t C120, C100, C110
  sv.q  C120, 32, $a0

  # 12-15: vqmul.q of (1, 2, 3, 4) and (5, 6, 7, 8).
  la    $t1, v5678
  lv.q  C110, 0, $t1
  vqmul.q C210, C000, C110
  sv.q  C210, 48, $a0

  # 16: vfad.t of (1, 2, 3); 17: vavg.q of (1, 2, 3, 6).
  vfad.t S020, C000
  sv.s  S020, 64, $a0
  la    $t1, v1236
  lv.q  C010, 0, $t1
  vavg.q S020, C010
  sv.s  S020, 68, $a0

  # 20-21: vf2h.q of (65520, 1e-7, 65504, -0).
  la    $t1, vhalf
  lv.q  C220, 0, $t1
  vf2h.q C230, C220
  sv.q  C230, 80, $a0

  # 24-25: vh2f.s of 0x7E00.
  la    $t1, vconv
  lv.q  C700, 0, $t1
  vh2f.s C730, S700
  sv.q  C730, 96, $a0

  # 28: vi2uc.t of (0x7FFFFFFF, -1, 0x00800000); 29: vi2s.p; 30: vt5650.s.
  vi2uc.t S720, C701
  sv.s  S720, 112, $a0
  la    $t1, vconv2
  lv.q  C710, 0, $t1
  vi2s.p S720, C710
  sv.s  S720, 116, $a0
  vt5650.s S720, S712
  sv.s  S720, 120, $a0

  # 32-35: vuc2i.s of 0xFF.
  vuc2i.s C730, S713
  sv.q  C730, 128, $a0

  # 36: the first random word of the fixed seed.
  vrndi.s S720
  sv.s  S720, 144, $a0

  # 37-42: vf2in 2.5, vf2iz -1.7, vf2iu 1.2, vf2in NaN, vf2id -inf, vi2f 3 with scale 1.
  la    $t1, vround
  lv.q  C300, 0, $t1
  la    $t1, vspecial
  lv.q  C320, 0, $t1
  vf2in.s S310, S300, 0
  sv.s  S310, 148, $a0
  vf2iz.s S310, S301, 0
  sv.s  S310, 152, $a0
  vf2iu.s S310, S302, 0
  sv.s  S310, 156, $a0
  vf2in.s S310, S320, 0
  sv.s  S310, 160, $a0
  vf2id.s S310, S321, 0
  sv.s  S310, 164, $a0
  vi2f.s S310, S322, 1
  sv.s  S310, 168, $a0

  # 44-47: vhtfm3 of rows (1 0 5), (0 1 6), (0 0 1) and (1, 2): (6, 8, 1).
  la    $t1, vrow0
  lv.q  R600, 0, $t1
  la    $t1, vrow1
  lv.q  R610, 0, $t1
  la    $t1, vrow2
  lv.q  R620, 0, $t1
  la    $t1, vpoint
  lv.q  C110, 0, $t1
  vhtfm3.t C200, E600, C110
  sv.q  C200, 176, $a0

  # 48: vmidt.q with the abs bit of lane 3: the last diagonal element 1/3.
  vpfxs 0x8E4
  vmidt.q M600
  sv.s  S633, 192, $a0

  # 49: vsat0 of -0; 50: vsqrt of -0; 51: vsin of 1; 52: vmax of NaN and 1; 53: vmin.
  vsat0.s S330, S323
  sv.s  S330, 196, $a0
  vsqrt.s S330, S323
  sv.s  S330, 200, $a0
  vsin.s S330, S000
  sv.s  S330, 204, $a0
  vmax.s S330, S320, S000
  sv.s  S330, 208, $a0
  vmin.s S330, S320, S000
  sv.s  S330, 212, $a0

  # 56-59: vsocp.p of (0.25, 2.0); 60-63: vbfy1.q of (1, 2, 3, 4).
  la    $t1, vsocpin
  lv.q  C400, 0, $t1
  vsocp.p C410, C400
  sv.q  C410, 224, $a0
  vbfy1.q C420, C000
  sv.q  C420, 240, $a0

  # 64: vcmp.q EQ of (1, 2, 3, 4) and (1, 0, 3, 4), the condition register;
  # 65: bvt on the any bit (taken: 1); 66: bvf on bit 1 (taken: 1); 67: bvtl on bit 1 (not taken: 0).
  la    $t1, veq
  lv.q  C430, 0, $t1
  vcmp.q EQ, C000, C430
  mfv   $t2, VFPU_CC
  sw    $t2, 256($a0)
  li    $t2, 1
  bvt   4, 91f
  nop
  li    $t2, 0
91:
  sw    $t2, 260($a0)
  li    $t2, 1
  bvf   1, 92f
  nop
  li    $t2, 0
92:
  sw    $t2, 264($a0)
  li    $t2, 0
  bvtl  1, 93f
  li    $t2, 5          # the likely delay slot runs only when taken
  li    $t2, 0
93:
  sw    $t2, 268($a0)

  # 68-70: the prefixes after a prefixed operation with every lane masked.
  vpfxs 0x1B
  vpfxt 0x55
  vpfxd 0xF00
  vadd.q C000, C000, C000
  mfv   $t2, VFPU_PFXS
  sw    $t2, 272($a0)
  mfv   $t2, VFPU_PFXT
  sw    $t2, 276($a0)
  mfv   $t2, VFPU_PFXD
  sw    $t2, 280($a0)
  # 71: C000 lane 0 is unchanged by the masked add.
  sv.s  S000, 284, $a0

  jr    $ra
  nop
  .size vfpu_cases_run, . - vfpu_cases_run
