/* A 32 x 32 red texture (8888, in RAM) on a through-mode sprite over (100, 50)-(300, 250) of
   a grey frame buffer at 0x04000000, drawn and flipped sixty times, long enough for a texture
   pack's replacement to be loaded and shown. */

#include "psp_imports.h"

/* Builds one display list in RAM and submits that same list for each frame. The list sets up the
   frame buffer, paints the screen with an untextured grey sprite, then turns texturing on for the
   second sprite. draw appends one sprite's commands and returns the advanced write pointer, so
   calls must follow the order of the list. Each frame waits for drawing to end before its buffer
   is displayed. */
int sceKernelPrintf(const char *format, ...);
int sceGeListEnQueue(const void *list, void *stall, int callback, void *option);
int sceGeListSync(int id, int mode);
int sceGeDrawSync(int mode);
int sceDisplaySetFrameBuf(void *address, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);

/* The data is cut to 24 bits, so a whole address may be passed: GE(0x01, 0x08812340) gives
   0x01812340. */
#define GE(command, data) ((((unsigned int)(command)) << 24) | (((unsigned int)(data)) & 0xFFFFFFu))

/* The type bits must match the vertex structs field by field; only the textured type sets the low
   bits, for u and v. */
enum {
    frames = 60,
    colour_vertices = (7u << 2) | (3u << 7) | (1u << 23),
    textured_vertices = 3u | (7u << 2) | (3u << 7) | (1u << 23),
};

typedef struct {
    unsigned int colour;
    float x, y, z;
} ColourVertex;

typedef struct {
    float u, v;
    unsigned int colour;
    float x, y, z;
} TexturedVertex;

static ColourVertex background[2] __attribute__((aligned(16))) = {
    {0xFF808080u, 0, 0, 0},
    {0xFF808080u, 480, 272, 0},
};
static TexturedVertex sprite[2] __attribute__((aligned(16))) = {
    {0, 0, 0xFFFFFFFFu, 100, 50, 0},
    {32, 32, 0xFFFFFFFFu, 300, 250, 0},
};
static unsigned int texture[32 * 32] __attribute__((aligned(16)));
static unsigned int list[64] __attribute__((aligned(16)));

static unsigned int *draw(unsigned int *at, const void *vertices, unsigned int type)
{
    /* Address bits 24 to 27 travel in the base word: 0x08812340 gives 0x080000 there. */
    unsigned int address = (unsigned int)vertices;
    *at++ = GE(0x12, type);
    *at++ = GE(0x10, (address >> 8) & 0x0F0000);
    *at++ = GE(0x01, address);
    *at++ = GE(0x04, (6 << 16) | 2);
    return at;
}

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    for (int i = 0; i < 32 * 32; ++i) texture[i] = 0xFF0000FFu;
    unsigned int address = (unsigned int)texture;
    /* The commands below fill 27 of the 64 words; additions must stay within the array. */
    unsigned int *at = list;
    *at++ = GE(0x9C, 0);
    *at++ = GE(0x9D, (0x04 << 16) | 512);
    *at++ = GE(0xD2, 3);
    *at++ = GE(0xD4, 0);
    *at++ = GE(0xD5, (271 << 10) | 479);
    *at++ = GE(0xD3, 1 | (3 << 8));
    at = draw(at, background, colour_vertices);
    *at++ = GE(0xD3, 0);
    *at++ = GE(0x1E, 1);
    *at++ = GE(0xA0, address & 0xFFFFFF);
    *at++ = GE(0xA8, ((address >> 24) << 16) | 32);
    *at++ = GE(0xB8, (5 << 8) | 5);
    *at++ = GE(0xC3, 3);
    *at++ = GE(0xC2, 0);
    *at++ = GE(0xC6, 0);
    *at++ = GE(0xC9, 3 | (1 << 8));
    *at++ = GE(0xCB, 0);
    at = draw(at, sprite, textured_vertices);
    *at++ = GE(0x1E, 0);
    *at++ = GE(0x0F, 0);
    *at++ = GE(0x0C, 0);
    for (int frame = 0; frame < frames; ++frame) {
        int id = sceGeListEnQueue(list, 0, -1, 0);
        sceGeListSync(id, 0);
        sceGeDrawSync(0);
        sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
        sceDisplayWaitVblankStart();
    }
    sceKernelPrintf("tex_sprite: %d frames\n", frames);
    return 0;
}
