# The SAS functions take their fifth and sixth arguments in t0 and t1, where the C
# compiler's o32 calls put them on the stack: these entries load them from the caller's
# argument area and go on to the import stub, which returns straight to the caller.

.set noreorder
.text

.macro EABI5 entry, target
.globl \entry
.type \entry, @function
\entry:
  j     \target
  lw    $t0, 16($sp)
.size \entry, . - \entry
.endm

.macro EABI6 entry, target
.globl \entry
.type \entry, @function
\entry:
  lw    $t0, 16($sp)
  j     \target
  lw    $t1, 20($sp)
.size \entry, . - \entry
.endm

EABI5 sas_init, __sceSasInit
EABI5 sas_set_voice, __sceSasSetVoice
EABI6 sas_set_volume, __sceSasSetVolume
