/* The interpreter's guest program: the shared C work, then the assembler cases
   that C cannot express, each writing its results to a fixed guest address that
   the test reads after the program has ended. */

#include "ops_c.h"

#define C_RESULTS ((unsigned int *)0x08A00000)
#define ASM_RESULTS ((unsigned int *)0x08A01000)

void ops_asm_run(unsigned int *out);

static volatile unsigned int seed = 0x2545F491u;

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    ops_c_run(seed, C_RESULTS);
    ops_asm_run(ASM_RESULTS);
    return 0;
}
