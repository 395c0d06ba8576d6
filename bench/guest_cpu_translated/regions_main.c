/* The region benchmark's guest program: one function reads and writes a
   16 KiB area over and over, and the host picks the area (guest RAM, the
   scratchpad or VRAM) by the word at 0x08A00010. Writes a checksum to
   0x08A00000 for the host to compare between the areas. */

#define AREA_WORDS 4096
#define PASSES 64

static unsigned int ram_area[AREA_WORDS] __attribute__((aligned(64)));

static __attribute__((noinline)) unsigned int mix_area(unsigned int *area, unsigned int seed)
{
    unsigned int state = seed;
    for (int i = 0; i < AREA_WORDS; ++i) {
        state = state * 1103515245u + 12345u;
        area[i] = state;
    }
    unsigned int sum = 0;
    for (int pass = 0; pass < PASSES; ++pass) {
        unsigned int previous = area[AREA_WORDS - 1];
        for (int i = 0; i < AREA_WORDS; ++i) {
            const unsigned int value = area[i];
            area[i] = (value ^ (previous >> 3)) + (unsigned int)pass;
            sum += value;
            previous = value;
        }
    }
    return sum;
}

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    const unsigned int region = *(volatile unsigned int *)0x08A00010;
    unsigned int *area = region == 1 ? (unsigned int *)0x00010000 : region == 2 ? (unsigned int *)0x04000000 : ram_area;
    *(volatile unsigned int *)0x08A00000 = mix_area(area, 0x1234567u);
    return 0;
}
