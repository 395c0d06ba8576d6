/* The demo guest program: greets, does a little Allegrex arithmetic, sleeps
   for a millisecond of guest time, reads a file from the disc when there is
   one, and ends. Its output is the same on every run. */

#include "allegrex.h"
#include "psp_imports.h"

static const char disc_file[] = "disc0:/PSP_GAME/USRDIR/HELLO.TXT";

static unsigned int length_of(const char *text)
{
    unsigned int n = 0;
    while (text[n])
        ++n;
    return n;
}

static void print(const char *text)
{
    sceIoWrite(1, text, length_of(text));
}

static void print_hex(const char *label, unsigned int value)
{
    char digits[] = "0x00000000\n";
    for (int i = 0; i < 8; ++i)
        digits[9 - i] = "0123456789ABCDEF"[(value >> (4 * i)) & 0xF];
    print(label);
    print(digits);
}

/* A value that depends on every Allegrex-only operation the kit wraps. */
static unsigned int allegrex_mix(unsigned int seed)
{
    unsigned int x = seed;
    for (int i = 0; i < 8; ++i) {
        x = allegrex_wsbw(x) ^ allegrex_bitrev(x + (unsigned int)i);
        x += (unsigned int)allegrex_max((int)x, -5) - (unsigned int)allegrex_min((int)x, 7);
        x ^= allegrex_clz(x) << 8 | allegrex_clo(x);
    }
    return x;
}

int main(unsigned int argument_length, const char *argument)
{
    print("demo: hello from the guest\n");
    if (argument_length > 0 && argument) {
        print("demo: started as ");
        print(argument);
        print("\n");
    }
    print_hex("demo: allegrex mix ", allegrex_mix(0x12345678));

    unsigned int before = sceKernelGetSystemTimeLow();
    sceKernelDelayThread(1000);
    unsigned int slept = sceKernelGetSystemTimeLow() - before;
    print(slept >= 1000 ? "demo: slept 1 ms\n" : "demo: woke early\n");

    SceUID fd = sceIoOpen(disc_file, PSP_O_RDONLY, 0);
    if (fd >= 0) {
        char text[64];
        int n = sceIoRead(fd, text, sizeof text - 1);
        sceIoClose(fd);
        if (n > 0) {
            text[n] = 0;
            print("demo: disc says ");
            print(text);
        }
    } else {
        print_hex("demo: no disc file, error ", (unsigned int)fd);
    }

    unsigned int clock = sceKernelLibcClock();
    print(clock > 0 ? "demo: clock runs\n" : "demo: clock at zero\n");
    print("demo: done\n");
    return 0;
}
