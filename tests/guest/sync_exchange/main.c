/* The producer takes a piece of the variable pool for each item, writes the item's
   name into it, sends the piece's address through the message pipe and signals the
   semaphore. The consumer, of better priority, waits on the semaphore, receives the
   address, prints the name and gives the piece back. A null address ends the run;
   the pool is then whole again. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
SceUID sceKernelCreateMsgPipe(const char *name, int partition, unsigned int attributes, unsigned int size,
                              void *options);
int sceKernelDeleteMsgPipe(SceUID pipe);
SceUID sceKernelCreateVpl(const char *name, int partition, unsigned int attributes, unsigned int size,
                          void *options);
int sceKernelAllocateVpl(SceUID pool, unsigned int size, void **piece, unsigned int *timeout);
int sceKernelFreeVpl(SceUID pool, void *piece);
int sceKernelReferVplStatus(SceUID pool, void *status);
int sceKernelDeleteVpl(SceUID pool);
/* calls.S: the five- and six-argument calls. */
SceUID create_thread(const char *name, SceThreadEntry entry, int priority, int stack_size);
int send_msg_pipe(SceUID pipe, const void *message, unsigned int size, int mode, unsigned int *sent,
                  unsigned int *timeout);
int receive_msg_pipe(SceUID pipe, void *buffer, unsigned int size, int mode, unsigned int *received,
                     unsigned int *timeout);

struct VplStatus {
    unsigned int size;
    char name[32];
    unsigned int attributes;
    unsigned int pool_size;
    unsigned int largest_free;
    unsigned int waiting;
};

static const char *const item_names[] = {"apple", "pear", "plum"};
enum { item_count = 3 };

static SceUID items, pipe, pool;

static void copy_text(char *to, const char *from)
{
    while ((*to++ = *from++) != 0) {
    }
}

static int producer(unsigned int argument_length, void *argument)
{
    for (int i = 0; i <= item_count; ++i) {
        char *piece = 0;
        if (i < item_count) {
            int result = sceKernelAllocateVpl(pool, 16, (void **)&piece, 0);
            if (result != 0) {
                sceKernelPrintf("producer: no piece (%x)\n", result);
                return 1;
            }
            copy_text(piece, item_names[i]);
        }
        unsigned int sent = 0;
        int result = send_msg_pipe(pipe, &piece, sizeof piece, 0, &sent, 0);
        if (piece != 0)
            sceKernelPrintf("producer: sent %s (%d: %u bytes)\n", piece, result, sent);
        sceKernelSignalSema(items, 1);
    }
    return 0;
}

static int consumer(unsigned int argument_length, void *argument)
{
    int count = 0;
    for (;;) {
        sceKernelWaitSema(items, 1, 0);
        char *piece = 0;
        unsigned int received = 0;
        receive_msg_pipe(pipe, &piece, sizeof piece, 0, &received, 0);
        if (piece == 0)
            break;
        sceKernelPrintf("consumer: got %s (%u bytes)\n", piece, received);
        sceKernelFreeVpl(pool, piece);
        ++count;
    }
    sceKernelPrintf("consumer: done after %d items\n", count);
    return count;
}

int main(unsigned int argument_length, const char *argument)
{
    sceKernelPrintf("main: started\n");
    items = sceKernelCreateSema("items", 0, 0, item_count + 1, 0);
    pipe = sceKernelCreateMsgPipe("addresses", 2, 0, 64, 0);
    pool = sceKernelCreateVpl("names", 2, 0, 256, 0);
    SceUID consumer_uid = create_thread("consumer", consumer, 0x18, 0x1000);
    SceUID producer_uid = create_thread("producer", producer, 0x28, 0x1000);
    sceKernelStartThread(consumer_uid, 0, 0);
    sceKernelStartThread(producer_uid, 0, 0);
    int consumed = sceKernelWaitThreadEnd(consumer_uid, 0);
    int produced = sceKernelWaitThreadEnd(producer_uid, 0);
    struct VplStatus status;
    status.size = sizeof status;
    sceKernelReferVplStatus(pool, &status);
    /* At most three values a call: the rest of an o32 variadic call lies on the stack. */
    sceKernelPrintf("main: consumer %d, producer %d\n", consumed, produced);
    sceKernelPrintf("main: pool %s has %u of %u bytes in one piece\n", status.name, status.largest_free,
                    status.pool_size);
    sceKernelDeleteVpl(pool);
    sceKernelDeleteMsgPipe(pipe);
    sceKernelDeleteSema(items);
    sceKernelPrintf("main: done\n");
    return 0;
}
