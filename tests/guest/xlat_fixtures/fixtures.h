/* Layout of the translator's fixture program, shared by its assembler source
   and the corpus tests. The fixture section begins at the first unit boundary
   after the kit's start-up code: unit 1 of the program. Each slot is a small
   function of 16 words (inputs a0-a2, outputs v0 and v1) that returns through
   ra. */
#ifndef XLAT_FIXTURES_H
#define XLAT_FIXTURES_H

#define FIX_UNIT1 0x08808000
#define FIX_UNIT2 0x0880C000
#define FIX_UNIT3 0x08810000
#define FIX_UNIT4 0x08814000
#define FIX_SLOT_BYTES 0x40

/* Unit 1: the slot at the unit's first word, then the instruction gallery. */
#define SLOT_FIRST_WORD 0
#define SLOT_DIV 1
#define SLOT_DIVU 2
#define SLOT_MULT 3
#define SLOT_MULTU 4
#define SLOT_ADDIU 5
#define SLOT_SLTI 6
#define SLOT_LOGIC_IMM 7
#define SLOT_VAR_SHIFT 8
#define SLOT_ROTR 9
#define SLOT_MAXMIN 10
#define SLOT_SEB_SEH 11
#define SLOT_WSBW_XORI 12
#define SLOT_MOVZ_MOVN 13
#define SLOT_R0_DOUBLE 14
#define SLOT_ADD_SUB 15
#define SLOT_ROTRV_SRLV 16
#define SLOT_FPU_NO_FMA 17
#define SLOT_ADDI_SRA 18
#define SLOT_MUL_CHAIN 19  /* a multiplication by shifts and additions, as a compiler writes one (v0 = a0 * 1085600 + 12345 for a2 = 0); a1 more passes from its fourth word */
#define SLOT_LW 20
#define SLOT_LB_LBU 21
#define SLOT_LH_LHU 22
#define SLOT_SB 23
#define SLOT_SH 24
#define SLOT_SW 25
#define SLOT_LW_MINUS8 26
#define SLOT_LWR_LWL 27
#define SLOT_LWR 28
#define SLOT_LWC1_SWC1 29
#define SLOT_LW_R0 30
#define SLOT_LV_Q 31  /* lv.q C000, 0(a0); sv.q R000, 0(a1) */
#define SLOT_DELAY_LOAD 32  /* a2 += 1; beqz a1 (v1 = 1, else 2), delay slot lw v0, 0(a0) */
#define SLOT_JAL_DELAY_STORE 33  /* jal within the slot, delay slot sw a1, 0(a0); the callee adds 1 to v1 */
#define SLOT_BEQ_DELAY_WRITES 40
#define SLOT_BEQZ_DELAY_LUI 41
#define SLOT_BNEZL 42
#define SLOT_BGTZL_STORE 43
#define SLOT_SIGN_BRANCHES 44
#define SLOT_JR_A0 45
#define SLOT_JALR_A1 46
#define SLOT_JR_RA_DELAY_WRITES_RA 47
#define SLOT_BREAK7 48
#define SLOT_BREAK0 49
#define SLOT_LL_SC 50
#define SLOT_SYSCALL 51
#define SLOT_COUNT_LOOP 52
#define SLOT_BRANCH_IN_DELAY 53
#define SLOT_MEMORY_CALLS 54  /* never run: its jal make the memory slots entries of their unit */
#define SLOT_MAIN 60
/* The unit's last two words: beqz v0 to FIX_UNIT2 + 0x20, delay slot lui a0, 0x08B1. */
#define FIX_UNIT1_BEQZ (FIX_UNIT1 + 0x3FF8)

/* Unit 2: the landings of that branch, a re-dispatch loop, a loop calling a
   breaking function in unit 3, and a likely branch in its last word. */
#define FIX_UNIT2_NOT_TAKEN FIX_UNIT2           /* li v1, 7 */
#define FIX_UNIT2_TAKEN (FIX_UNIT2 + 0x20)      /* li v1, 9 */
#define FIX_REDISPATCH_LOOP (FIX_UNIT2 + 0x100) /* a0 iterations; t0 counts returns; ends with jr t1 */
#define FIX_REDISPATCH_RETURN (FIX_UNIT2 + 0x108)
#define FIX_BREAK_LOOP (FIX_UNIT2 + 0x200)      /* calls the breaker five times */
#define FIX_UNIT2_BLEZL (FIX_UNIT2 + 0x3FFC)    /* blezl s0 to FIX_UNIT3 + 0x1C; delay slot in unit 3 */

/* Unit 3: the delay slot of that branch (subu s3, s1, s4), its landings, the
   breaker (t3 += 1, then break 7), and a jal in its last word whose delay
   slot (addiu a3, a3, 5) is the first word of unit 4. */
#define FIX_UNIT3_NOT_TAKEN (FIX_UNIT3 + 4)
#define FIX_UNIT3_TAKEN (FIX_UNIT3 + 0x1C)
#define FIX_BREAKER (FIX_UNIT3 + 0x100)
#define FIX_BREAKER_BREAK (FIX_UNIT3 + 0x104)
#define FIX_UNIT3_JAL (FIX_UNIT3 + 0x3FFC)      /* jal FIX_UNIT1 (slot 0) */

#endif
