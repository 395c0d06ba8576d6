# The program analysis's guest program: one case per way a function entry is
# found or a walk ends. It is analysed, never run. Each label is a symbol the
# test looks up; the comment says what the analysis should make of it.

  .set noreorder
  .set noat

  .text
  .globl main
  .type main, @function
main:                         # direct_jal_target (the start-up code's jal)
  addiu $sp, $sp, -16
  sw    $ra, 12($sp)
  jal   leaf
  nop
  .globl after_jal
after_jal:                    # a return address: never an entry
  jal   calls_pointer
  nop
  jal   shared_a
  nop
  jal   shared_b
  nop
  jal   tail_caller
  nop
  jal   split_pair
  nop
  jal   self_loop
  nop
  jal   falls_into
  nop
  jal   fall_target
  nop
  jal   _start                # the entry keeps elf_entry
  nop
  jal   built_and_called      # keeps direct_jal_target though also built below
  nop
  lw    $ra, 12($sp)
  jr    $ra
  addiu $sp, $sp, 16

  .globl leaf
leaf:
  jr    $ra
  addu  $v0, $a0, $a1

  .globl calls_pointer
calls_pointer:
  lui   $t9, %hi(via_pointer)
  addiu $t9, $t9, %lo(via_pointer)
  lui   $t8, %hi(via_pointer + 2)
  addiu $t8, $t8, %lo(via_pointer + 2)    # odd: nothing
  lui   $t7, %hi(data_word)
  addiu $t7, $t7, %lo(data_word)          # data, not code: nothing
  lui   $t0, %hi(built_and_called)
  addiu $t0, $t0, %lo(built_and_called)
  .globl calls_pointer_jalr
calls_pointer_jalr:
  jalr  $t9
  nop
  jr    $ra
  nop

  .globl via_pointer
via_pointer:                  # materialized_code_pointer
  jr    $ra
  li    $v0, 7

  .globl built_and_called
built_and_called:
  jr    $ra
  li    $v0, 8

  .globl shared_a
shared_a:
  beqz  $a0, shared_tail
  nop
  li    $v0, 1
  .globl shared_tail
shared_tail:                  # a block of shared_a and of shared_b
  jr    $ra
  addiu $v0, $v0, 1

  .globl shared_b
shared_b:
  j     shared_tail
  li    $v0, 2

  .globl tail_caller
tail_caller:
  j     leaf                  # a tail jump: leaf is a callee
  nop

  .globl split_pair
split_pair:
  lui   $t1, %hi(split_target)
1:
  addiu $t1, $t1, %lo(split_target)       # a branch target splits the pair
  addiu $a0, $a0, -1
  bgtz  $a0, 1b
  nop
  jr    $ra
  move  $v0, $t1

  .globl split_target
split_target:                 # materialized_code_pointer, found only from the lui
  jr    $ra
  nop

  .globl self_loop
self_loop:
  addiu $a0, $a0, -1
  bnez  $a0, 2f
  nop
  j     self_loop             # back to its own entry: no callee
  nop
2:
  jr    $ra
  nop

  .globl falls_into
falls_into:
  li    $v0, 3
  addiu $v0, $v0, 1
  .globl fall_target
fall_target:                  # another entry: falls_into's walk stops here
  jr    $ra
  nop

  .globl data_target
data_target:                  # relocated_data_code_pointer (a word in .data)
  jr    $ra
  li    $v0, 9

  .globl frame_func
frame_func:                   # data_section_code_pointer: opens a frame
  addiu $sp, $sp, -32
  jr    $ra
  addiu $sp, $sp, 32

  .globl after_return
after_return:                 # data_section_code_pointer: follows jr ra and its delay slot
  jr    $ra
  li    $v0, 4

  .globl plain_func
plain_func:
  li    $v0, 5
  li    $v1, 6
  .globl middle_target
middle_target:                # fixed image: nothing; module: relocated_r_mips32_code_pointer
  jr    $ra
  addu  $v0, $v0, $v1

  .section .rodata
  .balign 4
  .globl rodata_table
rodata_table:
  .word frame_func, after_return, middle_target

  .data
  .balign 4
  .globl data_word
data_word:
  .word data_target
