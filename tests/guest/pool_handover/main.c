/* A pool waiter that a free serves, and then, before the waiter runs again, a delete, a
   cancel or a release; and a cancel followed by a delete. The waiter has the lower
   priority (a higher number), so it runs only once main waits for its end, and prints
   how its wait ended. Then waits that a delete or a cancel itself ends, followed by a
   release. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
int sceKernelReleaseWaitThread(SceUID thread);
int sceKernelReferThreadStatus(SceUID thread, void *info);
SceUID sceKernelCreateVpl(const char *name, int partition, unsigned int attributes, unsigned int size,
                          void *options);
int sceKernelAllocateVpl(SceUID pool, unsigned int size, void **piece, unsigned int *timeout);
int sceKernelFreeVpl(SceUID pool, void *piece);
int sceKernelCancelVpl(SceUID pool, int *count);
int sceKernelDeleteVpl(SceUID pool);
int sceKernelAllocateFpl(SceUID pool, void **block, unsigned int *timeout);
int sceKernelFreeFpl(SceUID pool, void *block);
int sceKernelCancelFpl(SceUID pool, int *count);
int sceKernelDeleteFpl(SceUID pool);
/* calls.S: the five-argument calls. */
SceUID create_thread(const char *name, SceThreadEntry entry, int priority, int stack_size);
SceUID create_fpl(const char *name, int partition, unsigned int attributes, unsigned int block_size,
                  unsigned int count);

static SceUID pool;
static void *freed;
static const char *label;

/* Each waiter waits at most 20 ms and prints what is left of it when its wait ends: main
   ends every wait 1 ms after it began. */
static int vpl_waiter(unsigned int argument_length, void *argument)
{
    void *piece = 0;
    unsigned int timeout = 20000;
    int result = sceKernelAllocateVpl(pool, 40, &piece, &timeout);
    sceKernelPrintf("%s: waiter %X, the freed piece: %d", label, result, piece != 0 && piece == freed);
    sceKernelPrintf(", %d us left\n", timeout);
    return 0;
}

static int fpl_waiter(unsigned int argument_length, void *argument)
{
    void *block = 0;
    unsigned int timeout = 20000;
    int result = sceKernelAllocateFpl(pool, &block, &timeout);
    sceKernelPrintf("%s: waiter %X, the freed block: %d", label, result, block != 0 && block == freed);
    sceKernelPrintf(", %d us left\n", timeout);
    return 0;
}

/* Waiters of a better priority than main's. */
static int early_vpl(unsigned int argument_length, void *argument)
{
    void *piece = 0;
    sceKernelPrintf("%s: early %X\n", label, sceKernelAllocateVpl(pool, 40, &piece, 0));
    return 0;
}

static int early_fpl(unsigned int argument_length, void *argument)
{
    void *block = 0;
    sceKernelPrintf("%s: early %X\n", label, sceKernelAllocateFpl(pool, &block, 0));
    return 0;
}

/* The status bits of a thread's record: 2 ready, 4 waiting. */
static int thread_status(SceUID thread)
{
    int info[26] = {104};
    sceKernelReferThreadStatus(thread, info);
    return info[10];
}

/* Starts a waiter and lets it reach its wait. */
static SceUID start_waiter(SceThreadEntry entry, const char *name)
{
    label = name;
    SceUID thread = create_thread("waiter", entry, 0x30, 0x1000);
    sceKernelStartThread(thread, 0, 0);
    sceKernelDelayThread(1000);
    return thread;
}

/* A 64-byte pool whose one piece of 40 leaves no room for the waiter's 40. */
static void vpl_in_the_way(const char *name)
{
    pool = sceKernelCreateVpl(name, 2, 0, 64, 0);
    freed = 0;
    sceKernelAllocateVpl(pool, 40, &freed, 0);
}

/* A 64-byte pool of one block, which main holds. */
static void fpl_in_the_way(const char *name)
{
    pool = create_fpl(name, 2, 0, 64, 1);
    freed = 0;
    sceKernelAllocateFpl(pool, &freed, 0);
}

/* Two waiters wait when the pool is deleted or cancelled: the early one, of a better
   priority than main's, runs before main goes on; the other is ready, so a release finds
   no thread waiting, and it keeps the answer it was given. */
static void end_waits(const char *name, int fixed, int cancel)
{
    if (fixed)
        fpl_in_the_way(name);
    else
        vpl_in_the_way(name);
    label = name;
    sceKernelStartThread(create_thread("early", fixed ? early_fpl : early_vpl, 0x10, 0x1000), 0, 0);
    SceUID thread = start_waiter(fixed ? fpl_waiter : vpl_waiter, name);
    if (cancel) {
        int count = -1;
        int result = fixed ? sceKernelCancelFpl(pool, &count) : sceKernelCancelVpl(pool, &count);
        sceKernelPrintf("%s: cancel %X (%d waiting)\n", name, result, count);
    } else {
        sceKernelPrintf("%s: delete %X\n", name, fixed ? sceKernelDeleteFpl(pool) : sceKernelDeleteVpl(pool));
    }
    int status = thread_status(thread);
    sceKernelPrintf("%s: status %d, release %X\n", name, status, sceKernelReleaseWaitThread(thread));
    sceKernelWaitThreadEnd(thread, 0);
    if (cancel && fixed)
        sceKernelDeleteFpl(pool);
    else if (cancel)
        sceKernelDeleteVpl(pool);
}

int main(unsigned int argument_length, const char *argument)
{
    int count = -1;

    vpl_in_the_way("vpl-delete");
    SceUID thread = start_waiter(vpl_waiter, "vpl-delete");
    sceKernelPrintf("vpl-delete: free %X", sceKernelFreeVpl(pool, freed));
    sceKernelPrintf(", then delete %X\n", sceKernelDeleteVpl(pool));
    sceKernelWaitThreadEnd(thread, 0);

    vpl_in_the_way("vpl-cancel");
    thread = start_waiter(vpl_waiter, "vpl-cancel");
    sceKernelPrintf("vpl-cancel: free %X", sceKernelFreeVpl(pool, freed));
    sceKernelPrintf(", then cancel %X", sceKernelCancelVpl(pool, &count));
    sceKernelPrintf(" (%d waiting)\n", count);
    sceKernelWaitThreadEnd(thread, 0);
    sceKernelDeleteVpl(pool);

    vpl_in_the_way("vpl-cancel-delete");
    thread = start_waiter(vpl_waiter, "vpl-cancel-delete");
    count = -1;
    sceKernelPrintf("vpl-cancel-delete: cancel %X", sceKernelCancelVpl(pool, &count));
    sceKernelPrintf(" (%d waiting), then delete %X\n", count, sceKernelDeleteVpl(pool));
    sceKernelWaitThreadEnd(thread, 0);

    fpl_in_the_way("fpl-release");
    thread = start_waiter(fpl_waiter, "fpl-release");
    sceKernelPrintf("fpl-release: free %X", sceKernelFreeFpl(pool, freed));
    sceKernelPrintf(", then release %X\n", sceKernelReleaseWaitThread(thread));
    sceKernelWaitThreadEnd(thread, 0);
    sceKernelDeleteFpl(pool);

    end_waits("vpl-ends-delete", 0, 0);
    end_waits("vpl-ends-cancel", 0, 1);
    end_waits("fpl-ends-delete", 1, 0);
    end_waits("fpl-ends-cancel", 1, 1);

    sceKernelPrintf("main: done\n");
    return 0;
}
