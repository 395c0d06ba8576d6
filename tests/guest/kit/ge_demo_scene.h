#pragma once
/* The GE demos' scene: the GE and display calls they make, and one display list of three
   primitives (9 through-mode vertices), a SIGNAL and a FINISH. A demo writes its own frame
   buffer setup first. Include after psp_imports.h. */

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

#define GE(command, data) ((((unsigned int)(command)) << 24) | (((unsigned int)(data)) & 0xFFFFFFu))

/* Through-mode vertices of three float coordinates each. */
enum { ge_scene_vertex_type = (3u << 7) | (1u << 23) };

static float ge_scene_vertices[9][3] __attribute__((aligned(16))) = {
    {10, 10, 0}, {100, 10, 0}, {10, 100, 0},                  /* triangle */
    {200, 20, 0}, {260, 80, 0},                               /* sprite */
    {300, 150, 0}, {400, 150, 0}, {300, 250, 0}, {400, 250, 0}, /* triangle strip */
};

static inline unsigned int *ge_scene_draw(unsigned int *at, int primitive, int first, int count)
{
    unsigned int address = (unsigned int)&ge_scene_vertices[first][0];
    *at++ = GE(0x10, (address >> 8) & 0x0F0000); /* base */
    *at++ = GE(0x01, address);                   /* vertex address */
    *at++ = GE(0x04, (primitive << 16) | count); /* primitive */
    return at;
}

/* The scene's draws from at, then the SIGNAL with signal_value, FINISH and END. */
static inline void ge_scene_finish_list(unsigned int *at, unsigned int signal_value)
{
    *at++ = GE(0x12, ge_scene_vertex_type);
    at = ge_scene_draw(at, 3, 0, 3); /* triangles */
    at = ge_scene_draw(at, 6, 3, 2); /* sprites */
    at = ge_scene_draw(at, 4, 5, 4); /* triangle strip */
    *at++ = GE(0x0E, signal_value);
    *at++ = GE(0x0F, 0);
    *at++ = GE(0x0C, 0);
}
