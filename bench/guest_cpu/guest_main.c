/* The benchmark's guest program: runs the workload once and writes its results
   to 0x08A00000 for the host to compare. */

#include "workload.h"

static unsigned char buffer[WORKLOAD_BUFFER_SIZE];
static int values[WORKLOAD_SORT_COUNT];
static volatile unsigned int seed = 0x1234567u;

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    workload_run(seed, buffer, values, (unsigned int *)0x08A00000);
    return 0;
}
