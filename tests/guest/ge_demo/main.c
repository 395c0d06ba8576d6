/* A small GE program: it registers a GE callback, then for three frames enqueues one
   display list of three primitives (9 vertices), a SIGNAL and a FINISH, syncs, and flips
   the frame buffer. The callbacks count into the variables their arguments name; the
   last line prints what was seen, so a run shows whether the lists, signals and
   finishes reached the guest. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);

typedef struct {
    void (*signal_func)(int id, void *arg);
    void *signal_arg;
    void (*finish_func)(int id, void *arg);
    void *finish_arg;
} GeCallbackData;

int sceGeSetCallback(GeCallbackData *data);
int sceGeUnsetCallback(int id);
int sceGeListEnQueue(const void *list, void *stall, int callback, void *option);
int sceGeListSync(int id, int mode);
int sceGeDrawSync(int mode);
int sceDisplaySetFrameBuf(void *address, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);

enum { frame_count = 3, signal_value = 0x0123 };

#define GE(command, data) ((((unsigned int)(command)) << 24) | (((unsigned int)(data)) & 0xFFFFFFu))

/* Through-mode vertices of three float coordinates each. */
enum { vertex_type = (3u << 7) | (1u << 23) };

static float vertices[9][3] __attribute__((aligned(16))) = {
    {10, 10, 0}, {100, 10, 0}, {10, 100, 0},                  /* triangle */
    {200, 20, 0}, {260, 80, 0},                               /* sprite */
    {300, 150, 0}, {400, 150, 0}, {300, 250, 0}, {400, 250, 0}, /* triangle strip */
};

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

static unsigned int *draw(unsigned int *at, int primitive, int first, int count)
{
    unsigned int address = (unsigned int)&vertices[first][0];
    *at++ = GE(0x10, (address >> 8) & 0x0F0000); /* base */
    *at++ = GE(0x01, address);                   /* vertex address */
    *at++ = GE(0x04, (primitive << 16) | count); /* primitive */
    return at;
}

static void build_list(void)
{
    unsigned int *at = list;
    *at++ = GE(0x9C, 0);   /* frame buffer at the start of VRAM */
    *at++ = GE(0x9D, 512); /* 512 pixels a row */
    *at++ = GE(0x12, vertex_type);
    at = draw(at, 3, 0, 3); /* triangles */
    at = draw(at, 6, 3, 2); /* sprites */
    at = draw(at, 4, 5, 4); /* triangle strip */
    *at++ = GE(0x0E, signal_value);
    *at++ = GE(0x0F, 0);
    *at++ = GE(0x0C, 0);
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
