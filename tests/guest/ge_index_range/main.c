/* Ten indexed triangles of 8-bit through-mode positions read from low RAM at 0x08100000
   (three bytes a vertex, so even index 10000000 lies in RAM), through the three 32-bit
   indices of draw_indices, which far.c or near.c gives. The program prints what the list
   and the sync answered; the test that runs it measures what the run cost. */

#include "psp_imports.h"
#include "ge_demo_scene.h"

int sceKernelPrintf(const char *format, ...);

extern const unsigned int draw_indices[3];

enum { draw_count = 10, vertex_base = 0x08100000 };

static unsigned int list[8 + 3 * draw_count] __attribute__((aligned(16)));

int main(unsigned int argument_length, const char *argument)
{
    unsigned int *at = list;
    unsigned int indices = (unsigned int)draw_indices;
    *at++ = GE(0x9C, 0);
    *at++ = GE(0x9D, 512);
    *at++ = GE(0x12, (1u << 7) | (3u << 11) | (1u << 23)); /* 8-bit positions, 32-bit indices, through */
    *at++ = GE(0x10, (vertex_base >> 8) & 0x0F0000);      /* base: the vertices and indices share it */
    *at++ = GE(0x01, vertex_base);
    for (int i = 0; i < draw_count; ++i) {
        *at++ = GE(0x02, indices); /* each draw moves the index address past its indices */
        *at++ = GE(0x04, (3u << 16) | 3);
    }
    *at++ = GE(0x0F, 0);
    *at++ = GE(0x0C, 0);

    int id = sceGeListEnQueue(list, 0, -1, 0);
    int sync = sceGeListSync(id, 0);
    sceGeDrawSync(0);
    /* Three values a call: the kernel's printf reads no further arguments. */
    sceKernelPrintf("ge_index: indices %d, %d, %d\n", draw_indices[0], draw_indices[1], draw_indices[2]);
    sceKernelPrintf("ge_index: %d draws, list %X, sync %X\n", draw_count, id >= 0 ? 0 : id, sync);
    return 0;
}
