/* A small GE program: it registers a GE callback, then for three frames enqueues one
   display list of three primitives (9 vertices), a SIGNAL and a FINISH, syncs, and flips
   the frame buffer. The callbacks count into the variables their arguments name; the
   last line prints what was seen, so a run shows whether the lists, signals and
   finishes reached the guest. */

#include "psp_imports.h"
#include "ge_demo_scene.h"

int sceKernelPrintf(const char *format, ...);

enum { frame_count = 3, signal_value = 0x0123 };

static unsigned int list[32] __attribute__((aligned(16)));

static volatile int signals, finishes, last_signal;

static void on_signal(int id, void *arg)
{
    ++*(volatile int *)arg;
    last_signal = id;
}

static void on_finish(int id, void *arg)
{
    ++*(volatile int *)arg;
}

static void build_list(void)
{
    unsigned int *at = list;
    *at++ = GE(0x9C, 0);   /* frame buffer at the start of VRAM */
    *at++ = GE(0x9D, 512); /* 512 pixels a row */
    ge_scene_finish_list(at, signal_value);
}

int main(unsigned int argument_length, const char *argument)
{
    GeCallbackData callback = {on_signal, (void *)&signals, on_finish, (void *)&finishes};
    int callback_id = sceGeSetCallback(&callback);
    int busy = 0;

    build_list();
    for (int frame = 0; frame < frame_count; ++frame) {
        int id = sceGeListEnQueue(list, 0, callback_id, 0);
        if (sceGeListSync(id, 0) != 0)
            ++busy;
        sceGeDrawSync(0);
        sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
        sceDisplayWaitVblankStart();
    }
    sceGeUnsetCallback(callback_id);
    /* Three values a call: the compiler passes further arguments on the stack, where the
       kernel's printf does not look. */
    sceKernelPrintf("ge_demo: %d frames, %d lists still running\n", frame_count, busy);
    sceKernelPrintf("ge_demo: %d signals (last %X), %d finishes\n", signals, last_signal, finishes);
    return 0;
}
