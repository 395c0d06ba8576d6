/* Two threads: "sleeper" sleeps until "waker", after a delay, wakes it. The main
   thread waits for both to end. Every step prints a line through sceKernelPrintf,
   so the order of the lines shows the order of the scheduling. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
int sceKernelSleepThread(void);
int sceKernelWakeupThread(SceUID thread);
/* create_thread.S: sceKernelCreateThread with attributes 0 and no options. */
SceUID create_thread(const char *name, SceThreadEntry entry, int priority, int stack_size);

enum { waker_delay_us = 5000 };

static volatile SceUID sleeper_uid;
static volatile unsigned int delay_started;

static int sleeper(unsigned int argument_length, void *argument)
{
    sceKernelPrintf("sleeper: going to sleep\n");
    int result = sceKernelSleepThread();
    unsigned int slept = sceKernelGetSystemTimeLow() - delay_started;
    sceKernelPrintf("sleeper: woken with %d %s\n", result,
                    slept >= waker_delay_us ? "after the waker's delay" : "too early");
    return 7;
}

static int waker(unsigned int argument_length, void *argument)
{
    delay_started = sceKernelGetSystemTimeLow();
    sceKernelDelayThread(waker_delay_us);
    sceKernelPrintf("waker: waking %s\n", "sleeper");
    sceKernelWakeupThread(sleeper_uid);
    sceKernelPrintf("waker: %c%c\n", 'o', 'k');
    return 0;
}

int main(unsigned int argument_length, const char *argument)
{
    sceKernelPrintf("main: started as %s (%u bytes)\n", argument, argument_length);
    sleeper_uid = create_thread("sleeper", sleeper, 0x20, 0x1000);
    SceUID waker_uid = create_thread("waker", waker, 0x30, 0x1000);
    sceKernelStartThread(sleeper_uid, 0, 0);
    sceKernelStartThread(waker_uid, 0, 0);
    int status = sceKernelWaitThreadEnd(sleeper_uid, 0);
    sceKernelPrintf("main: sleeper ended with %d\n", status);
    sceKernelWaitThreadEnd(waker_uid, 0);
    sceKernelPrintf("main: done\n");
    return 0;
}
