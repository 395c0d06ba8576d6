/* Pool and pipe calls a real PSP answers at once. main makes each object; a waiting
   thread of lower priority (a higher number) prints how its wait ended once main has
   freed, cancelled or deleted behind its back. */

#include "psp_imports.h"

/* Tries sizes at the limits of a variable pool and a message pipe from main alone, then plays
   three rounds in which a waiter blocks and main ends its wait. The waiters find the pool, the
   pipe and main's block in file statics, so main sets these before it starts a thread. Each round
   closes by waiting for the waiter's end, which lets it print before the statics are used again. */
int sceKernelPrintf(const char *format, ...);
SceUID sceKernelCreateVpl(const char *name, int partition, unsigned int attributes, unsigned int size,
                          void *options);
int sceKernelAllocateVpl(SceUID pool, unsigned int size, void **piece, unsigned int *timeout);
int sceKernelDeleteVpl(SceUID pool);
int sceKernelAllocateFpl(SceUID pool, void **block, unsigned int *timeout);
int sceKernelFreeFpl(SceUID pool, void *block);
int sceKernelCancelFpl(SceUID pool, int *count);
int sceKernelDeleteFpl(SceUID pool);
SceUID sceKernelCreateMsgPipe(const char *name, int partition, unsigned int attributes, unsigned int size,
                              void *options);
int sceKernelCancelMsgPipe(SceUID pipe, int *sends, int *receives);
int sceKernelDeleteMsgPipe(SceUID pipe);
/* calls.S: the five- and six-argument calls. */
SceUID create_thread(const char *name, SceThreadEntry entry, int priority, int stack_size);
SceUID create_fpl(const char *name, int partition, unsigned int attributes, unsigned int block_size,
                  unsigned int count);
int send_msg_pipe(SceUID pipe, const void *message, unsigned int size, int mode, unsigned int *sent,
                  unsigned int *timeout);
int receive_msg_pipe(SceUID pipe, void *buffer, unsigned int size, int mode, unsigned int *received,
                     unsigned int *timeout);

static SceUID fpl, pipe;
static void *handed;
static char bytes[64];

static int fpl_waiter(unsigned int argument_length, void *argument)
{
    /* Null gives the comparison with handed a known start if the call stores no block. */
    void *block = 0;
    int result = sceKernelAllocateFpl(fpl, &block, 0);
    /* The argument points to the thread's own copy of the label pointer, so one dereference gives
       the text. */
    sceKernelPrintf("%s waiter: %X, the freed block: %d\n", *(const char **)argument, result, block == handed);
    return 0;
}

static int pipe_waiter(unsigned int argument_length, void *argument)
{
    unsigned int received = 0;
    /* The null timeout sets no limit: this wait lasts until main cancels it. */
    int result = receive_msg_pipe(pipe, bytes, 4, 0, &received, 0);
    sceKernelPrintf("cancelled pipe waiter: %X\n", result);
    return 0;
}

/* Starts a waiter and lets it reach its wait. */
static SceUID start_waiter(SceThreadEntry entry, const char *label)
{
    SceUID thread = create_thread("waiter", entry, 0x30, 0x1000);
    sceKernelStartThread(thread, sizeof label, &label); /* the thread gets a copy of the pointer */
    /* Main has to block here, or the lower-priority waiter would not run and reach its wait before
       main goes on. */
    sceKernelDelayThread(1000);
    return thread;
}

int main(unsigned int argument_length, const char *argument)
{
    SceUID vpl = sceKernelCreateVpl("whole", 2, 0, 1024, 0);
    void *piece = 0;
    /* No other thread has been started yet and there is no timeout, so a request that waited would
       hang main here. */
    sceKernelPrintf("vpl: 1024 bytes of 1024: %X\n", sceKernelAllocateVpl(vpl, 1024, &piece, 0));
    sceKernelPrintf("vpl: 1016 bytes of 1024: %X\n", sceKernelAllocateVpl(vpl, 1016, &piece, 0));
    sceKernelDeleteVpl(vpl);

    pipe = sceKernelCreateMsgPipe("small", 2, 0, 16, 0);
    /* A marker shared by the four calls below: if AA is still printed after them, none stored
       another count. */
    unsigned int moved = 0xAA;
    sceKernelPrintf("pipe: receive 32 of 16: %X\n", receive_msg_pipe(pipe, bytes, 32, 0, &moved, 0));
    sceKernelPrintf("pipe: receive 32 of 16, some: %X\n", receive_msg_pipe(pipe, bytes, 32, 1, &moved, 0));
    sceKernelPrintf("pipe: send 32 of 16: %X\n", send_msg_pipe(pipe, bytes, 32, 0, &moved, 0));
    /* Both the address and the size are bad, so the printed code shows which one the call rejects
       first. */
    sceKernelPrintf("pipe: send 32 of 16 from nowhere: %X\n", send_msg_pipe(pipe, (void *)0x100, 32, 0, &moved, 0));
    sceKernelPrintf("pipe: nothing moved: %X\n", moved);

    fpl = create_fpl("one", 2, 0, 64, 1);
    sceKernelAllocateFpl(fpl, &handed, 0);
    SceUID thread = start_waiter(fpl_waiter, "freed-to");
    /* Free and delete sit in separate statements because C leaves the order of a call's arguments
       open. */
    sceKernelPrintf("fpl: free %X", sceKernelFreeFpl(fpl, handed));
    sceKernelPrintf(", then delete %X\n", sceKernelDeleteFpl(fpl));
    sceKernelWaitThreadEnd(thread, 0);

    fpl = create_fpl("one", 2, 0, 64, 1);
    sceKernelAllocateFpl(fpl, &handed, 0);
    thread = start_waiter(fpl_waiter, "cancelled");
    int count = 0;
    sceKernelPrintf("fpl: cancel %X", sceKernelCancelFpl(fpl, &count));
    /* Count is read here, one statement after the cancel that fills it. */
    sceKernelPrintf(" (%d waiting), then delete %X\n", count, sceKernelDeleteFpl(fpl));
    sceKernelWaitThreadEnd(thread, 0);

    thread = start_waiter(pipe_waiter, "");
    int sends = 0, receives = 0;
    sceKernelPrintf("pipe: cancel %X", sceKernelCancelMsgPipe(pipe, &sends, &receives));
    sceKernelPrintf(" (%d receiving), then delete %X\n", receives, sceKernelDeleteMsgPipe(pipe));
    sceKernelWaitThreadEnd(thread, 0);
    sceKernelPrintf("main: done\n");
    return 0;
}
