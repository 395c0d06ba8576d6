/* Relocation fixture: addresses more than 32 KiB into the data segment, so
   HI16 values carry from a negative LO16; a HI16 shared by two LO16s; and a
   HI16 whose LO16 comes after another symbol's pair. */

.set noreorder
.text
.globl main
main:
  lui   $v0, %hi(far_table + 0x8800)
  lw    $v1, %lo(far_table + 0x8800)($v0)
  lui   $a0, %hi(far_table + 0x7FF0)
  addiu $a0, $a0, %lo(far_table + 0x7FF0)
  lui   $a1, %hi(far_table + 0xC000)
  lw    $a2, %lo(far_table + 0xC000)($a1)
  sw    $a2, %lo(far_table + 0xC000)($a1)
  lui   $t0, %hi(far_table + 0x9000)
  lui   $t1, %hi(data_word)
  addiu $t1, $t1, %lo(data_word)
  addiu $t0, $t0, %lo(far_table + 0x9000)
  jr    $ra
  move  $v0, $zero

.data
.globl data_word
data_word:
  .word far_table + 0x8800
  .word main

.bss
.globl far_table
far_table:
  .space 0x10000
