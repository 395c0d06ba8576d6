# sceAtracDecodeData takes its fifth argument (the remaining-frames pointer) in
# t0, where the C compiler's o32 calls put it on the stack: this entry moves it
# there and goes on to the import stub, which returns straight to the caller.

.set noreorder
.text
.globl decode_data
.type decode_data, @function
decode_data:
  lw    $t0, 16($sp)
  j     sceAtracDecodeData
  nop
.size decode_data, . - decode_data
