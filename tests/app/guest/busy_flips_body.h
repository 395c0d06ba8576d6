/* Twelve flips, the pad read after each and printed; with BUSY_AFTER_FLIP set, the guest computes
   for 0.4 s of real time after that flip without flipping, as a game does while it loads. The
   script's frames count flips, so the presses land on the same flips either way. */

#include "psp_imports.h"

typedef struct {
    unsigned int time_stamp;
    unsigned int buttons;
    unsigned char lx, ly, rx, ry;
    unsigned char reserved[4];
} CtrlData;

int sceDisplaySetFrameBuf(void *top, int buffer_width, int pixel_format, int sync);
int sceCtrlReadBufferPositive(CtrlData *data, int count);

static void say_flip(unsigned int flip, unsigned int buttons)
{
    char line[] = "busy_flips: after flip 00 buttons 0x00000000\n";
    line[23] = (char)('0' + flip / 10);
    line[24] = (char)('0' + flip % 10);
    for (int i = 0; i < 8; ++i)
        line[43 - i] = "0123456789ABCDEF"[(buttons >> (4 * i)) & 0xF];
    sceIoWrite(1, line, sizeof line - 1);
}

static volatile unsigned int work;

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    for (unsigned int flip = 1; flip <= 12; ++flip) {
        sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
        CtrlData pad = {0};
        sceCtrlReadBufferPositive(&pad, 1);
        say_flip(flip, pad.buttons);
        if (BUSY_AFTER_FLIP != 0 && flip == BUSY_AFTER_FLIP) {
            const unsigned int began = sceKernelGetSystemTimeLow();
            while (sceKernelGetSystemTimeLow() - began < 400000u)
                for (int i = 0; i < 1000; ++i)
                    ++work;
        }
    }
    return 0;
}
