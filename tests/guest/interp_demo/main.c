/* A cube of six coloured faces turning before a camera that slides and turns slowly, drawn
   with a perspective projection, one display list and one flip a vblank, for 180 frames.
   The frames change a little every frame, as a game's do, so in-between frames can be drawn
   by moving the draws of one frame toward the next. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
int sceGeListEnQueue(const void *list, void *stall, int callback, void *option);
int sceGeListSync(int id, int mode);
int sceGeDrawSync(int mode);
int sceDisplaySetFrameBuf(void *address, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);

enum { frame_count = 180 };

#define GE(command, data) ((((unsigned int)(command)) << 24) | (((unsigned int)(data)) & 0xFFFFFFu))

/* 8888 colours and float positions; the clear sprite in through mode. */
enum { cube_type = (7u << 2) | (3u << 7), clear_type = (7u << 2) | (3u << 7) | (1u << 23) };

typedef struct {
    unsigned int color;
    float x, y, z;
} ColorVertex;

static ColorVertex cube[36] __attribute__((aligned(16)));
static ColorVertex clear_sprite[2] __attribute__((aligned(16))) = {
    {0xFF302010u, 0, 0, 0}, {0xFF302010u, 480, 272, 0}};
static unsigned int lists[2][256] __attribute__((aligned(16)));

static unsigned int float24(float value)
{
    union {
        float f;
        unsigned int u;
    } bits;
    bits.f = value;
    return bits.u >> 8;
}

/* Corners of the cube and its faces (four corners each), one colour a face. */
static const float corners[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                    {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
static const int faces[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 3, 7}, {1, 5, 6, 2}, {3, 2, 6, 7}, {4, 5, 1, 0}};
static const unsigned int face_colors[6] = {0xFF2020E0u, 0xFF20E020u, 0xFFE02020u,
                                            0xFF20E0E0u, 0xFFE020E0u, 0xFFE0E020u};

static void build_cube(void)
{
    static const int order[6] = {0, 1, 2, 0, 2, 3};
    int n = 0;
    for (int f = 0; f < 6; ++f) {
        for (int i = 0; i < 6; ++i) {
            const float *c = corners[faces[f][order[i]]];
            cube[n].color = face_colors[f];
            cube[n].x = c[0] * 20.0f;
            cube[n].y = c[1] * 20.0f;
            cube[n].z = c[2] * 20.0f;
            ++n;
        }
    }
}

/* A 4 x 3 matrix (columns of three) from a turn about y by (c, s) and a translation. */
static unsigned int *matrix4x3(unsigned int *at, int select, int data, float c, float s, float tx, float ty, float tz)
{
    const float m[12] = {c, 0, -s, 0, 1, 0, s, 0, c, tx, ty, tz};
    *at++ = GE(select, 0);
    for (int i = 0; i < 12; ++i) *at++ = GE(data, float24(m[i]));
    return at;
}

static unsigned int *projection(unsigned int *at)
{
    /* 60 degrees high, 480:272, near 1, far 500. */
    const float p[16] = {0.98150f, 0, 0, 0, 0, 1.73205f, 0, 0, 0, 0, -1.00401f, -1, 0, 0, -2.00401f, 0};
    *at++ = GE(0x3E, 0);
    for (int i = 0; i < 16; ++i) *at++ = GE(0x3F, float24(p[i]));
    return at;
}

static unsigned int *build_list(unsigned int *at, int frame, float cube_c, float cube_s, float camera_c, float camera_s)
{
    *at++ = GE(0x9C, 0);   /* frame buffer at the start of VRAM, 512 pixels a row, 8888 */
    *at++ = GE(0x9D, 512);
    *at++ = GE(0xD2, 3);
    *at++ = GE(0x42, float24(240.0f)); /* viewport 480 x 272 about (2048, 2048) */
    *at++ = GE(0x43, float24(-136.0f));
    *at++ = GE(0x44, float24(-32767.5f));
    *at++ = GE(0x45, float24(2048.0f));
    *at++ = GE(0x46, float24(2048.0f));
    *at++ = GE(0x47, float24(32767.5f));
    *at++ = GE(0x4C, (2048 - 240) << 4);
    *at++ = GE(0x4D, (2048 - 136) << 4);

    /* Clear the frame. */
    *at++ = GE(0xD3, 1 | (7 << 8));
    *at++ = GE(0x12, clear_type);
    *at++ = GE(0x10, (((unsigned int)clear_sprite) >> 8) & 0x0F0000);
    *at++ = GE(0x01, (unsigned int)clear_sprite);
    *at++ = GE(0x04, (6 << 16) | 2);
    *at++ = GE(0xD3, 0);

    /* The cube, turning, before a camera sliding to the side and turning a little. */
    const float slide = (float)(frame % 120) * 0.5f - 30.0f;
    at = matrix4x3(at, 0x3A, 0x3B, cube_c, cube_s, 0, 0, 0);
    at = matrix4x3(at, 0x3C, 0x3D, camera_c, camera_s, -slide, -5.0f, -120.0f);
    at = projection(at);
    *at++ = GE(0x12, cube_type);
    *at++ = GE(0x10, (((unsigned int)cube) >> 8) & 0x0F0000);
    *at++ = GE(0x01, (unsigned int)cube);
    *at++ = GE(0x04, (3 << 16) | 36);
    *at++ = GE(0x0F, 0);
    *at++ = GE(0x0C, 0);
    return at;
}

int main(unsigned int argument_length, const char *argument)
{
    /* Turns by small steps: the cube 2 degrees a frame, the camera 0.25 degrees. */
    const float cube_dc = 0.99939083f, cube_ds = 0.03489950f;
    const float camera_dc = 0.99999048f, camera_ds = 0.00436331f;
    float cube_c = 1, cube_s = 0, camera_c = 1, camera_s = 0;
    int busy = 0;

    build_cube();
    for (int frame = 0; frame < frame_count; ++frame) {
        unsigned int *list = lists[frame & 1];
        build_list(list, frame, cube_c, cube_s, camera_c, camera_s);
        int id = sceGeListEnQueue(list, 0, -1, 0);
        if (sceGeListSync(id, 0) != 0)
            ++busy;
        sceGeDrawSync(0);
        sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
        sceDisplayWaitVblankStart();

        float c = cube_c * cube_dc - cube_s * cube_ds;
        cube_s = cube_s * cube_dc + cube_c * cube_ds;
        cube_c = c;
        c = camera_c * camera_dc - camera_s * camera_ds;
        camera_s = camera_s * camera_dc + camera_c * camera_ds;
        camera_c = c;
    }
    sceKernelPrintf("interp_demo: %d frames, %d lists still running\n", frame_count, busy);
    return 0;
}
