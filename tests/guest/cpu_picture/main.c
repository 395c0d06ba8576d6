/* Fills a frame buffer in main RAM, 512 pixels a row, with a pattern every pixel of which
   tells its own position, then flips it; a flip limit ends the run. */

int sceDisplaySetFrameBuf(void *top, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);

enum { width = 480, height = 272, stride = 512 };

static unsigned int frame[stride * height] __attribute__((aligned(64)));

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    for (unsigned int y = 0; y < height; ++y)
        for (unsigned int x = 0; x < width; ++x)
            frame[y * stride + x] = 0xFF000000u | ((x & 0xFFu) << 0) | ((y & 0xFFu) << 8) | (((x >> 8) * 0x40u + 0x20u) << 16);
    for (;;) {
        sceDisplaySetFrameBuf(frame, stride, 3, 1);
        sceDisplayWaitVblankStart();
    }
}
