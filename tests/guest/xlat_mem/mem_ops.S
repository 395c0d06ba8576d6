/* Loads and stores of every size and alignment: guest RAM through its segment
   mirrors, VRAM through its 2 MiB mirrors (and across a mirror's end), the
   scratchpad, the unaligned word pairs, and ll/sc. Every value read is stored
   in order at 0x09000000, so the runs being compared agree on it in RAM. */

  .include "vfpu.inc"
  .set mips32r2
  .set noreorder

#define OUT $s6

.macro PUT reg
  sw    \reg, 0(OUT)
  addiu OUT, OUT, 4
.endm
/* Every load of the region at base, offsets 0 to 7. */
.macro LOADS base
  .irp k, 0, 1, 2, 3, 4, 5, 6, 7
    lw    $t0, \k(\base)
    PUT   $t0
    lh    $t0, \k(\base)
    PUT   $t0
    lhu   $t0, \k(\base)
    PUT   $t0
    lb    $t0, \k(\base)
    PUT   $t0
    lbu   $t0, \k(\base)
    PUT   $t0
  .endr
.endm
/* Every unaligned word form at base + k, into a copy of the pattern at base + 0x40. */
.macro UNALIGNED base
  .irp k, 0, 1, 2, 3, 4, 5, 6, 7
    li    $t0, 0xA5A5A5A5
    lwl   $t0, \k(\base)
    PUT   $t0
    li    $t0, 0xA5A5A5A5
    lwr   $t0, \k(\base)
    PUT   $t0
    lwr   $t0, \k(\base)
    lwl   $t0, \k+3(\base)
    PUT   $t0
    sw    $s1, 0x40(\base)
    sw    $s2, 0x44(\base)
    swl   $s3, \k+0x40(\base)
    lw    $t0, 0x40(\base)
    PUT   $t0
    lw    $t0, 0x44(\base)
    PUT   $t0
    sw    $s1, 0x40(\base)
    sw    $s2, 0x44(\base)
    swr   $s3, \k+0x40(\base)
    lw    $t0, 0x40(\base)
    PUT   $t0
    lw    $t0, 0x44(\base)
    PUT   $t0
  .endr
.endm
/* Writes the byte pattern 0x80, 0x91, ... at base, by stores of each size. */
.macro FILL base
  li    $t0, 0xB3A29180
  sw    $t0, 0(\base)
  li    $t0, 0xF7E6
  sh    $t0, 4(\base)
  li    $t0, 0x1234D5C4
  sh    $t0, 6(\base)
  sb    $t0, 8(\base)
  srl   $t0, $t0, 8
  sb    $t0, 9(\base)
  li    $t0, 0x0BADF00D
  sw    $t0, 10(\base)   /* misaligned */
.endm

  .text
  .globl main
  .type main, @function
main:
  lui   OUT, 0x0900
  li    $s1, 0x11111111
  li    $s2, 0x22222222
  li    $s3, 0xC0C1C2C3

  /* RAM, written and read through different segment mirrors. */
  li    $a0, 0x09100000
  FILL  $a0
  LOADS $a0
  li    $a1, 0x49100000
  LOADS $a1
  li    $a1, 0x89100000
  LOADS $a1
  li    $a1, 0xC9100010
  FILL  $a1
  li    $a1, 0x09100010
  LOADS $a1
  UNALIGNED $a0

  /* VRAM and its mirrors; a word across the end of the first mirror
     continues at the start of VRAM. */
  li    $a0, 0x04000000
  FILL  $a0
  li    $a1, 0x04200000
  LOADS $a1
  li    $a1, 0x44600000
  LOADS $a1
  li    $a0, 0x04100000
  UNALIGNED $a0
  li    $a0, 0x041FFFFE
  lw    $t0, 0($a0)
  PUT   $t0
  lh    $t0, 1($a0)
  PUT   $t0

  /* The scratchpad, its last word included. */
  li    $a0, 0x00010000
  FILL  $a0
  LOADS $a0
  li    $a0, 0x00013FF0
  FILL  $a0
  lw    $t0, 0xC($a0)
  PUT   $t0

  /* A loop in one function over the scratchpad's last 64 words and a VRAM
     mirror: each word read, mixed with a running sum and written back, then
     copied to VRAM by halves and bytes and read back from another mirror. */
  li    $a0, 0x00013F00
  li    $a1, 0x44300000
  li    $a2, 0x04100000
  li    $t3, 64
  move  $t4, $zero
1:
  lw    $t0, 0($a0)
  addu  $t4, $t4, $t0
  xor   $t0, $t0, $t4
  sw    $t0, 0($a0)
  sh    $t0, 0($a1)
  srl   $t1, $t0, 16
  sb    $t1, 2($a1)
  srl   $t1, $t1, 8
  sb    $t1, 3($a1)
  lw    $t2, 0($a2)
  addu  $t4, $t4, $t2
  addiu $a0, $a0, 4
  addiu $a1, $a1, 4
  addiu $t3, $t3, -1
  bnez  $t3, 1b
  addiu $a2, $a2, 4
  PUT   $t4
  li    $a0, 0x00013FFC
  lw    $t0, 0($a0)
  PUT   $t0

  /* The last bytes of RAM. */
  li    $a0, 0x09FFFFF0
  FILL  $a0
  lw    $t0, 0xC($a0)
  PUT   $t0
  lhu   $t0, 0xE($a0)
  PUT   $t0
  lbu   $t0, 0xF($a0)
  PUT   $t0

  /* ll and sc, which the runtime carries out; sc always succeeds. */
  li    $a0, 0x09100100
  sw    $s3, 0($a0)
  .word 0xC0880000        /* ll t0, 0(a0) */
  PUT   $t0
  move  $t1, $s1
  .word 0xE0890004        /* sc t1, 4(a0) */
  PUT   $t1
  lw    $t0, 4($a0)
  PUT   $t0

  /* VFPU loads and stores of single words and quads (columns and rows, at
     addresses that are multiples of 4 but not of 16), from RAM, VRAM and the
     scratchpad into RAM. */
  li    $a0, 0x09100000
  li    $a1, 0x09100200
  lv.q  C000, 0, $a0
  lv.q  R110, 4, $a0
  lv.s  S233, 8, $a0
  sv.q  C000, 0, $a1
  sv.q  R110, 0x14, $a1
  sv.s  S233, 0x28, $a1
  li    $a2, 0x04000004
  lv.q  C310, 0, $a2
  sv.q  C310, 0x30, $a1
  li    $a2, 0x00010008
  lv.q  R720, -8, $a2
  sv.q  R720, 0x40, $a1
  .irp k, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76
    lw    $t0, \k($a1)
    PUT   $t0
  .endr

  /* A load whose base is its own destination. */
  li    $a0, 0x09100000
  lw    $a0, 0($a0)
  PUT   $a0

  jr    $ra
  move  $v0, $zero
  .size main, . - main
