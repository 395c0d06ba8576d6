# The sceMpeg calls with more than four arguments take the fifth to seventh in
# t0 to t2, where the C compiler's o32 calls put them on the stack: these
# entries move them there and go on to the import stubs, which return straight
# to the caller.

.set noreorder
.text

.globl ringbuffer_construct
.type ringbuffer_construct, @function
ringbuffer_construct:
  lw    $t0, 16($sp)
  lw    $t1, 20($sp)
  j     sceMpegRingbufferConstruct
  nop
.size ringbuffer_construct, . - ringbuffer_construct

.globl mpeg_create
.type mpeg_create, @function
mpeg_create:
  lw    $t0, 16($sp)
  lw    $t1, 20($sp)
  lw    $t2, 24($sp)
  j     sceMpegCreate
  nop
.size mpeg_create, . - mpeg_create

.globl avc_decode
.type avc_decode, @function
avc_decode:
  lw    $t0, 16($sp)
  j     sceMpegAvcDecode
  nop
.size avc_decode, . - avc_decode
