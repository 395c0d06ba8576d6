/* Draw state frame after frame. Every frame draws two frame buffers with one display list:
   into the 32-bit one at the start of VRAM a cleared background, a lit, fogged, depth-tested
   triangle on the left, a skinned strip (two bones, two weights a vertex) in the middle and a
   stencil-replace sprite at the top right; into the 16-bit (5650) one a cleared background, a
   dithered sprite over the left half and a half-transparent white sprite blended over the right
   half. Frames before 200 show the 32-bit buffer, later ones the 16-bit one. At frame 30 the
   CPU reads the 32-bit buffer back and prints the stencil sprite's pixel and the background's. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
int sceGeListEnQueue(const void *list, void *stall, int callback, void *option);
int sceGeListSync(int id, int mode);
int sceGeDrawSync(int mode);
int sceDisplaySetFrameBuf(void *address, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);

enum { frame_count = 320, second_buffer_from = 200, stencil_read_at = 30 };

#define GE(command, data) ((((unsigned int)(command)) << 24) | (((unsigned int)(data)) & 0xFFFFFFu))

static unsigned int list[1024] __attribute__((aligned(16)));
static unsigned int *at;

static void put(unsigned int command, unsigned int data) { *at++ = GE(command, data); }

static unsigned int float24(float value)
{
    union {
        float f;
        unsigned int u;
    } bits;
    bits.f = value;
    return bits.u >> 8;
}

static void put_float(unsigned int command, float value) { put(command, float24(value)); }

/* Through-mode sprites: 16-bit positions, colour 8888. */
enum { sprite_type = (7u << 2) | (2u << 7) | (1u << 23) };
typedef struct {
    unsigned int colour;
    short x, y, z, pad;
} SpriteVertex;

/* The lit triangle: float normal and position. */
enum { lit_type = (3u << 5) | (3u << 7) };
typedef struct {
    float nx, ny, nz;
    float x, y, z;
} LitVertex;

/* The skinned strip: two float weights, colour 8888, float position. */
enum { skinned_type = (3u << 9) | (1u << 14) | (7u << 2) | (3u << 7) };
typedef struct {
    float w0, w1;
    unsigned int colour;
    float x, y, z;
} SkinnedVertex;

static SpriteVertex sprites[8][2] __attribute__((aligned(16)));
static LitVertex lit[3] __attribute__((aligned(16))) = {
    {0, 0, 1, -0.9f, -0.6f, 0}, {0, 0, 1, -0.3f, -0.6f, 0}, {0, 0, 1, -0.6f, 0.6f, 0}};
static SkinnedVertex skinned[4] __attribute__((aligned(16))) = {
    {0.5f, 0.5f, 0xFF20C040u, -0.2f, -0.4f, 0},
    {0.25f, 0.75f, 0xFF20C040u, 0.2f, -0.4f, 0},
    {0.75f, 0.25f, 0xFF20C040u, -0.2f, 0.4f, 0},
    {0.5f, 0.5f, 0xFF20C040u, 0.2f, 0.4f, 0}};

static void sprite(int index, int x0, int y0, int x1, int y1, unsigned int colour)
{
    SpriteVertex *v = sprites[index];
    v[0].colour = v[1].colour = colour;
    v[0].x = (short)x0, v[0].y = (short)y0, v[1].x = (short)x1, v[1].y = (short)y1;
    v[0].z = v[1].z = 0;
    put(0x12, sprite_type);
    put(0x10, ((unsigned int)v >> 8) & 0x0F0000);
    put(0x01, (unsigned int)v);
    put(0x04, (6u << 16) | 2);
}

static void draw(const void *vertices, unsigned int type, unsigned int primitive, unsigned int count)
{
    put(0x12, type);
    put(0x10, ((unsigned int)vertices >> 8) & 0x0F0000);
    put(0x01, (unsigned int)vertices);
    put(0x04, (primitive << 16) | count);
}

static void identity(unsigned int select, int count)
{
    put(select, 0);
    for (int i = 0; i < count; ++i) {
        int one = count == 16 ? i % 5 == 0 : (i == 0 || i == 4 || i == 8);
        put_float(select + 1, one ? 1.0f : 0.0f);
    }
}

static void bone(int translate_x_hundredths)
{
    for (int i = 0; i < 12; ++i) {
        float value = (i == 0 || i == 4 || i == 8) ? 1.0f : 0.0f;
        if (i == 9) value = (float)translate_x_hundredths / 100.0f;
        put_float(0x2B, value);
    }
}

static void build_list(void)
{
    at = list;
    /* The shared transform: identity matrices, the viewport over the PSP screen, depth 0..65535. */
    identity(0x3A, 12);
    identity(0x3C, 12);
    identity(0x3E, 16);
    put_float(0x42, 240.0f);
    put_float(0x43, -136.0f);
    put_float(0x44, -32767.5f);
    put_float(0x45, 2048.0f);
    put_float(0x46, 2048.0f);
    put_float(0x47, 32767.5f);
    put(0x4C, (2048 - 240) << 4);
    put(0x4D, (2048 - 136) << 4);
    put(0xD4, 0);
    put(0xD5, 479 | (271 << 10));
    put(0xD6, 0);
    put(0xD7, 65535);
    put(0x1C, 1); /* clipping on */

    /* The 32-bit frame buffer and its depth buffer. */
    put(0x9C, 0x000000);
    put(0x9D, 512);
    put(0xD2, 3);
    put(0x9E, 0x110000);
    put(0x9F, 512);
    put(0xD3, 1 | (7 << 8)); /* clear colour, stencil and depth */
    sprite(0, 0, 0, 480, 272, 0x00302010u);
    put(0xD3, 0);

    /* Lit and fogged, depth-tested: one directional light along z, diffuse only. */
    put(0x23, 1);
    put(0xDE, 7);
    put(0x17, 1);
    put(0x18, 1);
    put(0x5F, 0); /* light 0: diffuse, directional */
    put_float(0x63, 0.0f);
    put_float(0x64, 0.0f);
    put_float(0x65, 1.0f);
    put(0x8F, 0x000000); /* light ambient */
    put(0x90, 0xFFFFFF); /* light diffuse */
    put(0x5C, 0x202020); /* ambient light and its alpha */
    put(0x5D, 0xFF);
    put(0x53, 0);
    put(0x54, 0x000000);   /* emissive */
    put(0x55, 0x404040);   /* material ambient */
    put(0x58, 0xFF);
    put(0x56, 0x0080C0);   /* material diffuse */
    put(0x1F, 1);
    put_float(0xCD, 0.5f); /* fog: (z + 0.5) x 1 = half the fog colour at z 0 */
    put_float(0xCE, 1.0f);
    put(0xCF, 0xFF0000);   /* blue */
    draw(lit, lit_type, 3, 3);
    put(0x1F, 0);
    put(0x17, 0);
    put(0x23, 0);

    /* Skinned: bone 0 where it is, bone 1 moved right by 0.1. */
    put(0x2A, 0);
    bone(0);
    bone(10);
    draw(skinned, skinned_type, 4, 4);

    /* Stencil replace with 0x9A, alpha forced to it. */
    put(0x24, 1);
    put(0xDC, 1 | (0x9A << 8) | (0xFF << 16));
    put(0xDD, 2 << 16);
    sprite(1, 380, 10, 470, 60, 0xFF0000FFu);
    put(0x24, 0);

    /* The 16-bit frame buffer: background, a dithered sprite, a blended one. */
    put(0x9C, 0x088000);
    put(0x9D, 512);
    put(0xD2, 0);
    put(0xD3, 1 | (7 << 8));
    sprite(2, 0, 0, 480, 272, 0xFF204060u);
    put(0xD3, 0);
    put(0x20, 1);
    put(0xE2, 0x1F2E);
    put(0xE3, 0x3D4C);
    put(0xE4, 0x5B6A);
    put(0xE5, 0x7980);
    sprite(3, 0, 0, 240, 272, 0xFFC83264u);
    put(0x20, 0);
    put(0x21, 1);
    put(0xDF, 2 | (3 << 4));
    sprite(4, 240, 0, 480, 272, 0x80FFFFFFu);
    put(0x21, 0);

    put(0x0F, 0);
    put(0x0C, 0);
}

int main(unsigned int argument_length, const char *argument)
{
    build_list();
    for (int frame = 0; frame < frame_count; ++frame) {
        int id = sceGeListEnQueue(list, 0, -1, 0);
        sceGeListSync(id, 0);
        sceGeDrawSync(0);
        if (frame < second_buffer_from)
            sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
        else
            sceDisplaySetFrameBuf((void *)0x04088000, 512, 0, 1);
        sceDisplayWaitVblankStart();
        if (frame == stencil_read_at) {
            /* The frames drawn so far are back in guest memory: the stencil sprite's alpha is
               what the stencil replace left, the background's what the clear left. */
            const volatile unsigned int *pixels = (const volatile unsigned int *)0x04000000;
            const unsigned int sprite = pixels[35 * 512 + 425], background = pixels[200 * 512 + 450];
            sceKernelPrintf("state_demo: stencil sprite alpha %d red %d blue %d\n", (int)(sprite >> 24),
                            (int)(sprite & 0xFF), (int)((sprite >> 16) & 0xFF));
            sceKernelPrintf("state_demo: background alpha %d red %d\n", (int)(background >> 24),
                            (int)(background & 0xFF));
        }
    }
    sceKernelPrintf("state_demo: %d frames\n", frame_count);
    return 0;
}
