/* The GE demo over a patterned VRAM: it fills all of VRAM (the frame buffer and the depth
   buffer in it) with a pattern of halfwords, sets a depth buffer of 512 pixels a row at
   VRAM offset 0x88000, then for three frames enqueues one display list of the demo's three
   primitives (9 vertices), a SIGNAL and a FINISH, syncs, and flips. A backend that writes
   its frame and depth back changes exactly the 480 x 272 pixels of each buffer. */

#include "psp_imports.h"
#include "ge_demo_scene.h"

int sceKernelPrintf(const char *format, ...);

enum { frame_count = 3, signal_value = 0x0123, vram_halfwords = 0x100000, depth_offset = 0x88000 };

static unsigned int list[32] __attribute__((aligned(16)));

static volatile int signals, finishes;

static void on_signal(int id, void *arg) { ++*(volatile int *)arg; }

static void on_finish(int id, void *arg) { ++*(volatile int *)arg; }

/* The pattern's halfword k: 0x5Axx, never a value a cleared or drawn 16-bit pixel or depth
   of this program takes, and different from its neighbours along a row and a column. */
static unsigned short pattern(unsigned int k) { return (unsigned short)(0x5A00u | ((k * 37u + (k >> 9)) & 0xFFu)); }

static void fill_vram(void)
{
    volatile unsigned short *vram = (volatile unsigned short *)0x04000000;
    for (unsigned int k = 0; k < vram_halfwords; ++k)
        vram[k] = pattern(k);
}

static void build_list(void)
{
    unsigned int *at = list;
    *at++ = GE(0x9C, 0);            /* frame buffer at the start of VRAM */
    *at++ = GE(0x9D, 512);          /* 512 pixels a row */
    *at++ = GE(0x9E, depth_offset); /* depth buffer in VRAM */
    *at++ = GE(0x9F, 512);          /* 512 depth values a row */
    ge_scene_finish_list(at, signal_value);
}

int main(unsigned int argument_length, const char *argument)
{
    GeCallbackData callback = {on_signal, (void *)&signals, on_finish, (void *)&finishes};
    int callback_id = sceGeSetCallback(&callback);

    fill_vram();
    build_list();
    for (int frame = 0; frame < frame_count; ++frame) {
        int id = sceGeListEnQueue(list, 0, callback_id, 0);
        sceGeListSync(id, 0);
        sceGeDrawSync(0);
        sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
        sceDisplayWaitVblankStart();
    }
    sceGeUnsetCallback(callback_id);
    sceKernelPrintf("ge_depth_demo: %d frames, %d signals, %d finishes\n", frame_count, signals, finishes);
    return 0;
}
