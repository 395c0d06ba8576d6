# sceKernelCreateThread takes its attributes and options in t0 and t1, where the
# C compiler's o32 calls put no argument: this entry clears both and goes on to
# the import stub, which returns straight to the caller.

.set noreorder
.text
.globl create_thread
.type create_thread, @function
create_thread:
  move  $t0, $zero
  j     sceKernelCreateThread
  move  $t1, $zero
.size create_thread, . - create_thread
