/* Plays a race the way the game keeps one: the two race words at 0x08A8C5F4 and
   0x08A8E960 point at a race record R, whose byte R + 4460 says 30 fps (0) and whose
   word R + 4476 is set while a flash halves the frame rate. Each draw sync is where
   the enhancements poke. Then the race words take values no record can have, and the
   program flips on past the first ship search. It prints what it finds at each step. */

#include "psp_imports.h"

int sceGeDrawSync(int mode);
int sceDisplaySetFrameBuf(void *address, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
int sceKernelGetGPI(void);

#define WORD(address) (*(volatile unsigned int *)(address))
#define BYTE(address) (*(volatile unsigned char *)(address))

enum {
    race_word = 0x08A8C5F4,
    record_word = 0x08A8E960,
    record = 0x08B00000,
    flag = record + 4460,
    flash = record + 4476,
};

static unsigned int length_of(const char *text)
{
    unsigned int n = 0;
    while (text[n])
        ++n;
    return n;
}

static void print(const char *text) { sceIoWrite(1, text, length_of(text)); }

static void print_hex(const char *label, unsigned int value)
{
    char digits[] = "0x00000000\n";
    for (int i = 0; i < 8; ++i)
        digits[9 - i] = "0123456789ABCDEF"[(value >> (4 * i)) & 0xF];
    print(label);
    print(digits);
}

static void print_decimal(const char *label, unsigned int value)
{
    char digits[12];
    int n = 11;
    digits[n] = '\0';
    do {
        digits[--n] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    print(label);
    print(digits + n);
    print("\n");
}

static void flip(void) { sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1); }

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    /* Three copies of 2.5f for the float finder, stored as the pattern so no float code is needed. */
    WORD(0x08A10000) = 0x40200000;
    WORD(0x08A10010) = 0x40200000;
    WORD(0x08A10020) = 0x40200000;

    BYTE(flag) = 0;
    WORD(flash) = 0x12345678;
    WORD(race_word) = record;
    WORD(record_word) = record;
    sceGeDrawSync(0);
    print_decimal("race_pokes: flag byte ", BYTE(flag));
    print_hex("race_pokes: flash word ", WORD(flash));
    /* A second draw sync in the 60 fps race clears the flash word. */
    sceGeDrawSync(0);
    print_hex("race_pokes: flash word after ", WORD(flash));

    sceDisplayWaitVblankStart();
    unsigned int start = sceKernelGetSystemTimeLow();
    for (int i = 0; i < 3; ++i)
        sceDisplayWaitVblankStart();
    print_decimal("race_pokes: vblank us ", (sceKernelGetSystemTimeLow() - start) / 3);
    print_decimal("race_pokes: gpi ", (unsigned int)sceKernelGetGPI());

    flip();
    print_hex("race_pokes: poked word ", WORD(0x08A00000));

    /* Race words no record can be at: the pokes and watches must leave them alone. */
    static const unsigned int hostile[] = {0, 0xFFFFFFFF, 0xFFFFEE80, 0x09FFFFF0, 0x0A000000};
    for (unsigned int i = 0; i < sizeof hostile / sizeof hostile[0]; ++i) {
        WORD(race_word) = hostile[i];
        WORD(record_word) = hostile[i];
        sceGeDrawSync(0);
    }
    for (int i = 0; i < 35; ++i)
        flip();
    print("race_pokes: done\n");
    sceKernelExitGame();
    return 0;
}
