/* A loading screen and what follows it: for four seconds of virtual time the program reads
   its own executable from the disc in 2 KiB pieces, waiting a little after each piece as a
   game waits for its next frame; then it only waits, for one second, with no reads. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);

enum {
    loading_us = 4000000,
    quiet_us = 1000000,
    piece = 2048,
    wait_us = 16000,
};

static char buffer[piece];

int main(unsigned int argument_length, const char *argument)
{
    unsigned int start = sceKernelGetSystemTimeLow();
    unsigned int reads = 0;
    while (sceKernelGetSystemTimeLow() - start < loading_us) {
        SceUID fd = sceIoOpen("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN", PSP_O_RDONLY, 0);
        if (fd < 0) {
            sceKernelPrintf("cannot open the executable: %d\n", fd);
            return 1;
        }
        while (sceIoRead(fd, buffer, piece) > 0 && sceKernelGetSystemTimeLow() - start < loading_us) {
            ++reads;
            sceKernelDelayThread(wait_us);
        }
        sceIoClose(fd);
    }
    sceKernelPrintf("loading done after %u reads\n", reads);
    unsigned int quiet = sceKernelGetSystemTimeLow();
    while (sceKernelGetSystemTimeLow() - quiet < quiet_us)
        sceKernelDelayThread(wait_us);
    sceKernelPrintf("quiet part done\n");
    return 0;
}
