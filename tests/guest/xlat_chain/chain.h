/* Layout of the chaining program, shared by its assembler source and the
   corpus tests. Callers sit in unit 1 of the program, callees in unit 2; every
   function returns through ra. v1 counts callers that went on after a call. */
#ifndef XLAT_CHAIN_H
#define XLAT_CHAIN_H

#define CH_UNIT1 0x08808000
#define CH_UNIT2 0x0880C000

/* Unit 1 */
#define CH_CALLER (CH_UNIT1 + 0x000)        /* jal CH_ADD (a0 = 1 in the delay slot); v1 += 1 */
#define CH_CALLER_RETURN (CH_UNIT1 + 0x00C)
#define CH_CALLER_OF_STUB (CH_UNIT1 + 0x040) /* jal CH_STUB_CALLER; v1 += 1 */
#define CH_JALR_A1 (CH_UNIT1 + 0x080)       /* jalr a1; v1 += 1 */
#define CH_JALR_RETURN (CH_UNIT1 + 0x08C)
#define CH_TAIL (CH_UNIT1 + 0x0C0)          /* j CH_ADD (a0 = 2 in the delay slot) */
#define CH_RECURSE_A (CH_UNIT1 + 0x100)     /* a0 levels, alternating units; v0 += 1 per return; */
#define CH_RECURSE_A_RETURN (CH_UNIT1 + 0x118) /* at the bottom, a1 != 0 loads from a1 */
#define CH_MAIN (CH_UNIT1 + 0x200)

/* Unit 2 */
#define CH_ADD (CH_UNIT2 + 0x040)           /* v0 += a0 */
#define CH_STUB_CALLER (CH_UNIT2 + 0x080)   /* jal sceKernelExitGame */
#define CH_RECURSE_B (CH_UNIT2 + 0x100)
#define CH_RECURSE_B_RETURN (CH_UNIT2 + 0x118)

#endif
