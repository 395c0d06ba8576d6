/* The VFPU guest program: the assembler cases write their results to a fixed
   guest address that the runtime test reads after the program has ended. */

#define VFPU_RESULTS ((unsigned int *)0x08A02000)

void vfpu_cases_run(unsigned int *out);

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    vfpu_cases_run(VFPU_RESULTS);
    return 0;
}
