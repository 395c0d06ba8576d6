/* Each step prints what the system answered, so a run that ends early or a wait that is
   never served shows as a missing or different line. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
int sceDmacMemcpy(void *destination, const void *source, unsigned int count);
/* create_thread.S: sceKernelCreateThread with attributes 0 and no options. */
SceUID create_thread(const char *name, SceThreadEntry entry, int priority, int stack_size);

static volatile SceUID sema;
static volatile int started_with;

static int note_argument(unsigned int argument_length, void *argument)
{
    started_with = (int)argument_length;
    return 0;
}

/* Asks for more than the semaphore will ever hold before it gives up. */
static int greedy(unsigned int argument_length, void *argument)
{
    unsigned int timeout = 1000;
    int result = sceKernelWaitSema(sema, 3, &timeout);
    sceKernelPrintf("greedy: %08x\n", result);
    return 0;
}

/* Queued behind greedy; the count suffices for it once greedy has left. */
static int modest(unsigned int argument_length, void *argument)
{
    unsigned int timeout = 200000;
    int result = sceKernelWaitSema(sema, 1, &timeout);
    sceKernelPrintf("modest: %08x %s\n", result, timeout > 190000 ? "served at once" : "served late");
    return 0;
}

int main(unsigned int argument_length, const char *argument)
{
    static char block[32] = "argument";
    SceUID thread = create_thread("argument", note_argument, 0x20, 0x1000);
    sceKernelPrintf("start wrapped length: %08x\n", sceKernelStartThread(thread, 0xFFFFFFFF, block));
    sceKernelPrintf("start past memory: %08x\n", sceKernelStartThread(thread, 0x100, (void *)0x09FFFF80));
    sceKernelPrintf("start larger than stack: %08x\n", sceKernelStartThread(thread, 0x1000, block));
    sceKernelPrintf("start fitting: %08x\n", sceKernelStartThread(thread, 9, block));
    sceKernelWaitThreadEnd(thread, 0);
    sceKernelPrintf("thread saw %d bytes\n", started_with);

    char copy[4] = {0, 0, 0, 0};
    sceKernelPrintf("dmac to null: %08x\n", sceDmacMemcpy(0, block, 4));
    sceKernelPrintf("dmac from null: %08x\n", sceDmacMemcpy(copy, 0, 4));
    sceKernelPrintf("dmac past memory: %08x\n", sceDmacMemcpy(copy, (void *)0x09FFFFFE, 4));
    sceKernelPrintf("dmac: %08x %c\n", sceDmacMemcpy(copy, block, 4), copy[0]);
    sceKernelPrintf("time outside memory: %d\n", sceKernelLibcTime((int *)0x0A000000));

    sema = sceKernelCreateSema("count", 0, 0, 4, 0);
    SceUID first = create_thread("greedy", greedy, 0x20, 0x1000);
    SceUID second = create_thread("modest", modest, 0x20, 0x1000);
    sceKernelStartThread(first, 0, 0);
    sceKernelDelayThread(100);
    sceKernelStartThread(second, 0, 0);
    sceKernelDelayThread(100);
    sceKernelSignalSema(sema, 2);
    sceKernelWaitThreadEnd(first, 0);
    sceKernelWaitThreadEnd(second, 0);
    sceKernelPrintf("main: done\n");
    return 0;
}
