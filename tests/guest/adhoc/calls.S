# The PSP passes the fifth to eighth arguments in t0 to t3, where the C compiler's o32
# calls put them on the stack: each entry here moves them over and goes on to the
# stub, which returns straight to the caller.

.set noreorder
.text

.macro WIDE_CALL entry, function
.globl \entry
.type \entry, @function
\entry:
  lw    $t0, 16($sp)
  lw    $t1, 20($sp)
  lw    $t2, 24($sp)
  j     \function
  lw    $t3, 28($sp)
.size \entry, . - \entry
.endm

WIDE_CALL net_init, sceNetInit
WIDE_CALL pdp_send, sceNetAdhocPdpSend
WIDE_CALL pdp_recv, sceNetAdhocPdpRecv
WIDE_CALL ptp_open, sceNetAdhocPtpOpen
WIDE_CALL ptp_listen, sceNetAdhocPtpListen
WIDE_CALL ptp_accept, sceNetAdhocPtpAccept
WIDE_CALL ptp_send, sceNetAdhocPtpSend
WIDE_CALL ptp_recv, sceNetAdhocPtpRecv
