/* Creates kernel objects of one kind until a create is refused (or a bound far above any
   game's needs is reached), prints how many it made and the refusal, deletes them all and
   makes one more. Virtual timers, which cannot be deleted, come last. */

#include "psp_imports.h"

/* Measures how many objects of each kind the kernel grants and whether deleting them gives the
   room back. A kind is a number from 0 to 6 that create, delete and names all interpret, so their
   orders must agree. For each kind main fills uids until a create fails, empties it through delete
   and then tries one further create. */
int sceKernelPrintf(const char *format, ...);
SceUID sceKernelCreateMutex(const char *name, unsigned int attributes, int count, void *options);
int sceKernelDeleteMutex(SceUID mutex);
SceUID sceKernelCreateMbx(const char *name, unsigned int attributes, void *options);
int sceKernelDeleteMbx(SceUID box);
SceUID sceKernelCreateMsgPipe(const char *name, int partition, unsigned int attributes, unsigned int size,
                              void *options);
int sceKernelDeleteMsgPipe(SceUID pipe);
SceUID sceKernelCreateCallback(const char *name, int (*handler)(int, int, void *), void *common);
int sceKernelDeleteCallback(SceUID callback);
SceUID sceKernelCreateVTimer(const char *name, void *options);

enum { bound = 100000 };
/* Static because 100000 ids take 400000 bytes, far too much for a thread's stack; each kind
   overwrites the ids of the one before. */
static SceUID uids[bound];

static int handler(int count, int argument, void *common) { return 0; }

static SceUID create(int kind)
{
    switch (kind) {
    case 0: return sceKernelCreateSema("s", 0, 0, 1, 0);
    case 1: return sceKernelCreateEventFlag("e", 0, 0, 0);
    case 2: return sceKernelCreateMutex("m", 0, 0, 0);
    case 3: return sceKernelCreateMbx("b", 0, 0);
    case 4: return sceKernelCreateMsgPipe("p", 2, 0, 0, 0); /* hand-off: no guest memory */
    case 5: return sceKernelCreateCallback("c", handler, 0);
    default: return sceKernelCreateVTimer("t", 0);
    }
}

static int delete(int kind, SceUID uid)
{
    switch (kind) {
    case 0: return sceKernelDeleteSema(uid);
    case 1: return sceKernelDeleteEventFlag(uid);
    case 2: return sceKernelDeleteMutex(uid);
    case 3: return sceKernelDeleteMbx(uid);
    case 4: return sceKernelDeleteMsgPipe(uid);
    /* Stands for kind 5 alone: main leaves its loop before deleting anything of kind 6. */
    default: return sceKernelDeleteCallback(uid);
    }
}

static const char *const names[] = {"semaphores", "event flags", "mutexes", "mailboxes",
                                    "message pipes", "callbacks", "virtual timers"};

int main(unsigned int argument_length, const char *argument)
{
    for (int kind = 0; kind < 7; ++kind) {
        int made = 0;
        /* Stays 0 when the bound is reached without a refusal, so the report then ends in "then
           0". */
        SceUID refused = 0;
        while (made < bound) {
            SceUID uid = create(kind);
            if (uid < 0) {
                refused = uid;
                break;
            }
            uids[made++] = uid;
        }
        sceKernelPrintf("%s: %d created, then %X\n", names[kind], made, refused);
        if (kind == 6)
            break;
        int failed = 0;
        /* Adds 1 for each delete that returns nonzero, so 0 means all went through. */
        for (int i = 0; i < made; ++i)
            failed += delete(kind, uids[i]) != 0;
        SceUID again = create(kind);
        sceKernelPrintf("%s: %d deletes failed, then one more: %d\n", names[kind], failed, again > 0);
        /* Removes the extra object as well, so that it does not count against the kinds still to
           come. */
        delete(kind, again);
    }
    sceKernelPrintf("main: done\n");
    return 0;
}
