/* A waiting receive or send whose transfer completes, and then, before the waiter runs
   again, a delete, a cancel or a release. The waiter has the lower priority (a higher
   number), so it runs only once main waits for its end, and prints how its wait ended.
   Then waits that a delete or a cancel itself ends, followed by a release. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
int sceKernelReleaseWaitThread(SceUID thread);
int sceKernelReferThreadStatus(SceUID thread, void *info);
SceUID sceKernelCreateMsgPipe(const char *name, int partition, unsigned int attributes, unsigned int size,
                              void *options);
int sceKernelCancelMsgPipe(SceUID pipe, int *sends, int *receives);
int sceKernelDeleteMsgPipe(SceUID pipe);
/* calls.S: the five- and six-argument calls. */
SceUID create_thread(const char *name, SceThreadEntry entry, int priority, int stack_size);
int send_msg_pipe(SceUID pipe, const void *message, unsigned int size, int mode, unsigned int *sent,
                  unsigned int *timeout);
int receive_msg_pipe(SceUID pipe, void *buffer, unsigned int size, int mode, unsigned int *received,
                     unsigned int *timeout);

static SceUID pipe;
static const char *label;

/* Each waiter waits at most 20 ms and prints what is left of it when its wait ends: main
   ends every wait 1 ms after it began. */
static int receiver(unsigned int argument_length, void *argument)
{
    char bytes[9] = "--------";
    unsigned int received = 0xAA, timeout = 20000;
    int result = receive_msg_pipe(pipe, bytes, 8, 0, &received, &timeout);
    /* Three arguments at most: sceKernelPrintf takes a fourth from t0, where C passes none. */
    sceKernelPrintf("%s: receiver %X, %d bytes", label, result, received);
    sceKernelPrintf(": %s, %d us left\n", bytes, timeout);
    return 0;
}

static int sender(unsigned int argument_length, void *argument)
{
    unsigned int sent = 0xAA, timeout = 20000;
    int result = send_msg_pipe(pipe, "twelve bytes", 12, 0, &sent, &timeout);
    sceKernelPrintf("%s: sender %X, %d bytes sent", label, result, sent);
    sceKernelPrintf(", %d us left\n", timeout);
    return 0;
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

/* A receiver of a better priority than main's. */
static int early_receiver(unsigned int argument_length, void *argument)
{
    char bytes[9] = "--------";
    int result = receive_msg_pipe(pipe, bytes, 8, 0, 0, 0);
    sceKernelPrintf("%s: early %X\n", label, result);
    return 0;
}

/* The status bits of a thread's record: 2 ready, 4 waiting. */
static int thread_status(SceUID thread)
{
    int info[26] = {104};
    sceKernelReferThreadStatus(thread, info);
    return info[10];
}

/* Two receivers wait when the pipe is deleted or cancelled: the early one, of a better
   priority than main's, runs before main goes on; the other is ready, so a release finds
   no thread waiting, and it keeps the answer it was given. */
static void end_waits(const char *name, int cancel)
{
    int sends = 0, receives = 0;
    pipe = sceKernelCreateMsgPipe(name, 2, 0, 16, 0);
    label = name;
    sceKernelStartThread(create_thread("early", early_receiver, 0x10, 0x1000), 0, 0);
    SceUID thread = start_waiter(receiver, name);
    if (cancel) {
        int result = sceKernelCancelMsgPipe(pipe, &sends, &receives);
        sceKernelPrintf("%s: cancel %X, %d receiving\n", name, result, receives);
    } else {
        sceKernelPrintf("%s: delete %X\n", name, sceKernelDeleteMsgPipe(pipe));
    }
    int status = thread_status(thread);
    sceKernelPrintf("%s: status %d, release %X\n", name, status, sceKernelReleaseWaitThread(thread));
    sceKernelWaitThreadEnd(thread, 0);
    if (cancel)
        sceKernelDeleteMsgPipe(pipe);
}

/* Main's own send of 8 bytes to the waiting receiver. */
static void send_eight(void)
{
    unsigned int sent = 0xAA;
    int result = send_msg_pipe(pipe, "ABCDEFGH", 8, 0, &sent, 0);
    sceKernelPrintf("%s: send %X, %d bytes sent\n", label, result, sent);
}

int main(unsigned int argument_length, const char *argument)
{
    int sends = 0, receives = 0;

    pipe = sceKernelCreateMsgPipe("delete", 2, 0, 16, 0);
    SceUID thread = start_waiter(receiver, "delete");
    send_eight();
    sceKernelPrintf("delete: delete %X\n", sceKernelDeleteMsgPipe(pipe));
    sceKernelWaitThreadEnd(thread, 0);

    pipe = sceKernelCreateMsgPipe("cancel", 2, 0, 16, 0);
    thread = start_waiter(receiver, "cancel");
    send_eight();
    int result = sceKernelCancelMsgPipe(pipe, &sends, &receives);
    sceKernelPrintf("cancel: cancel %X, %d sending, %d receiving\n", result, sends, receives);
    sceKernelWaitThreadEnd(thread, 0);
    sceKernelDeleteMsgPipe(pipe);

    /* The pipe holds 8 of main's bytes; the sender's 12 go in 8 and then 4. */
    pipe = sceKernelCreateMsgPipe("sender", 2, 0, 16, 0);
    label = "sender";
    send_eight();
    thread = start_waiter(sender, "sender");
    char bytes[9] = "--------";
    unsigned int received = 0xAA;
    result = receive_msg_pipe(pipe, bytes, 8, 0, &received, 0);
    sceKernelPrintf("sender: receive %X, %d bytes: %s\n", result, received, bytes);
    sceKernelPrintf("sender: delete %X\n", sceKernelDeleteMsgPipe(pipe));
    sceKernelWaitThreadEnd(thread, 0);

    pipe = sceKernelCreateMsgPipe("release", 2, 0, 16, 0);
    thread = start_waiter(receiver, "release");
    send_eight();
    sceKernelPrintf("release: release %X\n", sceKernelReleaseWaitThread(thread));
    sceKernelWaitThreadEnd(thread, 0);
    sceKernelDeleteMsgPipe(pipe);

    end_waits("ends-delete", 0);
    end_waits("ends-cancel", 1);

    sceKernelPrintf("main: done\n");
    return 0;
}
