# The PSP passes a fifth and sixth argument in t0 and t1, where the C compiler's o32
# calls put them on the stack: these entries move them over and go on to the import
# stub, which returns straight to the caller.

.set noreorder
.text

.globl create_thread
.type create_thread, @function
create_thread:          # attributes 0, no options
  move  $t0, $zero
  j     sceKernelCreateThread
  move  $t1, $zero
.size create_thread, . - create_thread

.globl create_fpl
.type create_fpl, @function
create_fpl:             # no options
  lw    $t0, 16($sp)
  j     sceKernelCreateFpl
  move  $t1, $zero
.size create_fpl, . - create_fpl
