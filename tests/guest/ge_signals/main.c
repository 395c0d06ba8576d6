/* One display list for each signal behaviour: the frame buffer, a SIGNAL with its END,
   a triangle, FINISH with its END. A jump signal takes its target from its END and
   jumps over a stray END. The callbacks note what they were called with, and after
   each list the program notes sceGeListSync's answer, then prints the notes in order. */

#include "psp_imports.h"
#include "ge_demo_scene.h"

int sceKernelPrintf(const char *format, ...);

enum { signal_arg = 0x5151, finish_arg = 0xF1F1, max_notes = 8 };

struct Note {
    const char *what;
    int id;
    int value;
};

static struct Note notes[max_notes];
static volatile int note_count;

static void note(const char *what, int id, int value)
{
    if (note_count < max_notes) {
        notes[note_count].what = what;
        notes[note_count].id = id;
        notes[note_count].value = value;
        ++note_count;
    }
}

static void on_signal(int id, void *arg) { note("signal", id, (int)arg); }

static void on_finish(int id, void *arg) { note("finish", id, (int)arg); }

static unsigned int list[64] __attribute__((aligned(16)));

/* behaviour 0x10 is the jump signal; the others report to the signal callback. */
static void build_list(unsigned int behaviour, unsigned int id)
{
    unsigned int *at = list;
    *at++ = GE(0x9C, 0);
    *at++ = GE(0x9D, 512);
    *at++ = GE(0x12, ge_scene_vertex_type);
    if (behaviour == 0x10) {
        unsigned int target = (unsigned int)(at + 3);
        *at++ = GE(0x0E, (0x10 << 16) | ((target >> 16) & 0xFFF));
        *at++ = GE(0x0C, target & 0xFFFF);
        *at++ = GE(0x0C, 0); /* jumped over */
    } else {
        *at++ = GE(0x0E, (behaviour << 16) | id);
        *at++ = GE(0x0C, 0);
    }
    at = ge_scene_draw(at, 3, 0, 3);
    *at++ = GE(0x0F, 0x80 | id);
    *at++ = GE(0x0C, 0);
}

static void run(const char *name, unsigned int behaviour, unsigned int id, int callback)
{
    note_count = 0;
    build_list(behaviour, id);
    int list_id = sceGeListEnQueue(list, 0, callback, 0);
    note("sync", list_id, sceGeListSync(list_id, 0));
    sceGeDrawSync(0);
    /* Three values a call: the kernel's printf does not look at the stack. */
    sceKernelPrintf("ge_signals: %s\n", name);
    for (int i = 0; i < note_count; ++i)
        sceKernelPrintf("ge_signals:   %s %X %X\n", notes[i].what, notes[i].id, notes[i].value);
}

int main(unsigned int argument_length, const char *argument)
{
    GeCallbackData callback = {on_signal, (void *)signal_arg, on_finish, (void *)finish_arg};
    int callback_id = sceGeSetCallback(&callback);
    run("suspend", 0x01, 0x11, callback_id);
    run("continue", 0x02, 0x12, callback_id);
    run("pause", 0x03, 0x13, callback_id);
    run("sync", 0x08, 0x18, callback_id);
    run("jump", 0x10, 0x20, callback_id);
    sceGeUnsetCallback(callback_id);
    sceKernelPrintf("ge_signals: done\n");
    return 0;
}
