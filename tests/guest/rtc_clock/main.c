/* The guest's two views of the wall clock: sceKernelLibcTime's seconds since 1970 and
   sceRtcGetCurrentTick's microseconds since year 1. The tick prints as its two words, so no
   64-bit division is needed here. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
int sceRtcGetCurrentTick(unsigned long long *tick);

int main(unsigned int argument_length, const char *argument)
{
    unsigned long long tick = 0;
    int stored = 0;
    int seconds = sceKernelLibcTime(&stored);
    int result = sceRtcGetCurrentTick(&tick);
    sceKernelPrintf("libc time %u stored %u\n", (unsigned int)seconds, (unsigned int)stored);
    sceKernelPrintf("rtc tick high %u low %u result %d\n", (unsigned int)(tick >> 32), (unsigned int)tick, result);
    return 0;
}
