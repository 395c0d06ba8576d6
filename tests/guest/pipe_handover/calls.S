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

.globl send_msg_pipe
.type send_msg_pipe, @function
send_msg_pipe:
  lw    $t0, 16($sp)
  j     sceKernelSendMsgPipe
  lw    $t1, 20($sp)
.size send_msg_pipe, . - send_msg_pipe

.globl receive_msg_pipe
.type receive_msg_pipe, @function
receive_msg_pipe:
  lw    $t0, 16($sp)
  j     sceKernelReceiveMsgPipe
  lw    $t1, 20($sp)
.size receive_msg_pipe, . - receive_msg_pipe
