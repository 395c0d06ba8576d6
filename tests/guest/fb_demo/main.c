/* Drawn frame buffers as the game meets them: the GE clears the frame buffer at 0x04000000
   (8888, 512 pixels a row) and draws three coloured rectangles; after two frames the CPU
   reads the word at each rectangle's centre and prints it. A GE block transfer copies a
   rectangle of that frame buffer into RAM and one copied word is printed. Then a sprite
   textured from 0x04000000 is drawn into a second frame buffer and shown; the CPU writes
   a 64 x 64 yellow square over the first buffer's top left and the sprite is drawn again,
   so the second picture shows the CPU's texels there. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
int sceGeListEnQueue(const void *list, void *stall, int callback, void *option);
int sceGeListSync(int id, int mode);
int sceGeDrawSync(int mode);
int sceDisplaySetFrameBuf(void *address, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);

#define GE(command, data) ((((unsigned int)(command)) << 24) | (((unsigned int)(data)) & 0xFFFFFFu))

enum {
    first_buffer = 0x04000000,
    second_buffer = 0x04088000, /* after 512 x 272 x 4 bytes */
    stride = 512,
    /* Through mode, 8888 colour, float position; and with float texture coordinates. */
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

/* The clear, then red, green and blue rectangles (0xAABBGGRR). */
static ColourVertex rectangles[8] __attribute__((aligned(16))) = {
    {0xFF402010u, 0, 0, 0},     {0xFF402010u, 480, 272, 0},
    {0xFF0000FFu, 40, 40, 0},   {0xFF0000FFu, 120, 120, 0},
    {0xFF00FF00u, 200, 60, 0},  {0xFF00FF00u, 280, 140, 0},
    {0xFFFF0000u, 320, 150, 0}, {0xFFFF0000u, 440, 250, 0},
};
static TexturedVertex sprite[2] __attribute__((aligned(16))) = {
    {0, 0, 0xFFFFFFFFu, 0, 0, 0},
    {480, 272, 0xFFFFFFFFu, 480, 272, 0},
};
static const int centres[3][2] = {{80, 80}, {240, 100}, {380, 200}};

static unsigned int copied[64 * 64] __attribute__((aligned(64)));
static unsigned int list[128] __attribute__((aligned(16)));

static unsigned int *frame_buffer(unsigned int *at, unsigned int address)
{
    *at++ = GE(0x9C, address & 0xFFFFFF);
    *at++ = GE(0x9D, ((address >> 24) << 16) | stride);
    *at++ = GE(0xD2, 3); /* 8888 */
    *at++ = GE(0xD4, 0);
    *at++ = GE(0xD5, (271 << 10) | 479);
    return at;
}

static unsigned int *sprites(unsigned int *at, const void *vertices, unsigned int type, int count)
{
    unsigned int address = (unsigned int)vertices;
    *at++ = GE(0x12, type);
    *at++ = GE(0x10, (address >> 8) & 0x0F0000);
    *at++ = GE(0x01, address);
    *at++ = GE(0x04, (6 << 16) | count);
    return at;
}

static void run(unsigned int *end)
{
    *end++ = GE(0x0F, 0);
    *end++ = GE(0x0C, 0);
    int id = sceGeListEnQueue(list, 0, -1, 0);
    sceGeListSync(id, 0);
    sceGeDrawSync(0);
}

static void flip(unsigned int address)
{
    sceDisplaySetFrameBuf((void *)address, stride, 3, 1);
    sceDisplayWaitVblankStart();
}

static void draw_textured(void)
{
    unsigned int *at = frame_buffer(list, second_buffer);
    *at++ = GE(0x1E, 1);                                       /* textures on */
    *at++ = GE(0xA0, first_buffer & 0xFFFFFF);
    *at++ = GE(0xA8, ((first_buffer >> 24) << 16) | stride);
    *at++ = GE(0xB8, (9 << 8) | 9);                            /* 512 x 512 */
    *at++ = GE(0xC3, 3);                                       /* 8888 */
    *at++ = GE(0xC2, 0);                                       /* one level, not swizzled */
    *at++ = GE(0xC6, 0);                                       /* nearest */
    *at++ = GE(0xC9, 3 | (1 << 8));                            /* replace, with alpha */
    *at++ = GE(0xCB, 0);                                       /* texture flush */
    at = sprites(at, sprite, textured_vertices, 2);
    *at++ = GE(0x1E, 0);
    run(at);
}

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    /* Drawn in two frames, as a game draws every frame: the first frame's picture is in
       memory by the second flip. */
    unsigned int *at;
    for (int frame = 0; frame < 2; ++frame) {
        at = frame_buffer(list, first_buffer);
        *at++ = GE(0xD3, 1 | (3 << 8)); /* clear colour and alpha */
        at = sprites(at, &rectangles[0], colour_vertices, 2);
        *at++ = GE(0xD3, 0);
        at = sprites(at, &rectangles[2], colour_vertices, 6);
        run(at);
        flip(first_buffer);
    }

    volatile unsigned int *pixels = (volatile unsigned int *)first_buffer;
    for (int i = 0; i < 3; ++i) {
        unsigned int word = pixels[centres[i][1] * stride + centres[i][0]];
        sceKernelPrintf("fb_demo: centre %d word %X\n", i, word);
    }

    /* A 64 x 64 block from (200, 60) of the first buffer into RAM. */
    unsigned int destination = (unsigned int)copied;
    at = list;
    *at++ = GE(0xB2, first_buffer & 0xFFFFFF);
    *at++ = GE(0xB3, ((first_buffer >> 24) << 16) | stride);
    *at++ = GE(0xB4, destination & 0xFFFFFF);
    *at++ = GE(0xB5, ((destination >> 24) << 16) | 64);
    *at++ = GE(0xEB, (60 << 10) | 200);
    *at++ = GE(0xEC, 0);
    *at++ = GE(0xEE, (63 << 10) | 63);
    *at++ = GE(0xEA, 1); /* 32-bit pixels */
    run(at);
    sceKernelPrintf("fb_demo: copied word %X\n", copied[40 * 64 + 40]);

    draw_textured();
    flip(second_buffer);

    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) pixels[y * stride + x] = 0xFF00FFFFu;
    draw_textured();
    flip(second_buffer);
    flip(second_buffer);
    sceKernelPrintf("fb_demo: done\n");
    return 0;
}
