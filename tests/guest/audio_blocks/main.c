/* Ten 1024-frame blocks of a square wave (+-8000, 32 frames high and 32 low) through one
   sceAudio channel, then the program returns and the game ends at once: every frame it
   played must reach the dump and the capture, the last block's too. */

#include "psp_imports.h"

int sceAudioChReserve(int channel, int samples, int format);
int sceAudioOutputBlocking(int channel, int volume, void *buffer);

enum { block_frames = 1024, blocks = 10 };

static short square[block_frames * 2] __attribute__((aligned(64)));

int main(int argument_length, const char *argument)
{
    int i;
    for (i = 0; i < block_frames; ++i) {
        short level = (i & 32) ? -8000 : 8000;
        square[2 * i] = level;
        square[2 * i + 1] = level;
    }
    sceAudioChReserve(0, block_frames, 0);
    for (i = 0; i < blocks; ++i)
        sceAudioOutputBlocking(0, 0x8000, square);
    return 0;
}
