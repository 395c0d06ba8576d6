# Start-up code of every guest program.
#
# The kernel starts the executable's entry as the thread "module_start" with
# sp at the top of its stack, a0/a1 the start argument (length and address of
# the executable's path) and ra the thread-exit address. gp is set here from
# the linker script, so the program does not depend on the kernel's copy from
# the module information.
#
# main (int argument_length, const char *argument) runs, then the program ends
# the game with sceKernelExitGame; the loop after it is never reached.

.set noreorder
.section .text.start,"ax",@progbits
.globl _start
.type _start, @function
_start:
  lui   $gp, %hi(_gp)
  addiu $gp, $gp, %lo(_gp)
  jal   main
  addiu $sp, $sp, -16
  jal   sceKernelExitGame
  nop
1:
  b     1b
  nop
.size _start, . - _start
