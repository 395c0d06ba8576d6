# The dispatch diagnostics' guest program: opens a file, reads it five times
# in a loop, sleeps and returns. The tests bind host stand-ins to its import
# stubs, so those are its translated functions; the rest runs interpreted.

  .set noreorder
  .set noat

  .text
  .globl main
  .type main, @function
main:
  addiu $sp, $sp, -16
  sw    $ra, 12($sp)
  sw    $s0, 8($sp)
  sw    $s1, 4($sp)
  lui   $a0, %hi(path)
  addiu $a0, $a0, %lo(path)
  li    $a1, 1
  jal   sceIoOpen
  li    $a2, 0
  move  $s0, $v0
  li    $s1, 5
1:
  move  $a0, $s0
  lui   $a1, %hi(buffer)
  addiu $a1, $a1, %lo(buffer)
  jal   sceIoRead
  li    $a2, 16
  addiu $s1, $s1, -1
  bgtz  $s1, 1b
  nop
  jal   sceKernelDelayThread
  li    $a0, 100
  lw    $s1, 4($sp)
  lw    $s0, 8($sp)
  lw    $ra, 12($sp)
  jr    $ra
  addiu $sp, $sp, 16

  .section .rodata
path:
  .asciz "disc0:/PSP_GAME/USRDIR/DIAG.BIN"

  .data
  .balign 4
  .globl buffer
buffer:
  .asciz "read buffer"
  .space 16
