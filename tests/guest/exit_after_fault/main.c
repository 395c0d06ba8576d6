/* A line without its line end, long enough to live on the host's heap, then a load from
   an address no guest memory holds. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);

int main(unsigned int argument_length, const char *argument)
{
    sceKernelPrintf("this line of the guest has no line end and is printed at exit");
    return *(volatile int *)0x40000000;
}
