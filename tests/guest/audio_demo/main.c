/* Plays sound through the output calls a game uses. Channel 0 (1024 stereo frames a block)
   plays 20 blocks of a square wave of +-8000, 32 frames high and 32 low, and the program
   prints the virtual time between the first and the twentieth return. Then SAS voice 0 plays
   a looping one-block VAG sample (14 samples of +1792, 14 of -1792) at half pitch through
   channel 1, a grain of 256 frames at a time: 24 grains, key off, 16 grains. The same again
   with reverb type 5 on the voice's effect send. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);
int sceAudioChReserve(int channel, int samples, int format);
int sceAudioOutputBlocking(int channel, int volume, void *buffer);
int sceAudioOutputPannedBlocking(int channel, int left, int right, void *buffer);
/* eabi_calls.S: the five- and six-argument calls with their last arguments in t0 and t1. */
int sas_init(void *core, int grain, int voices, int output_mode, int rate);
int sas_set_voice(void *core, int voice, const void *vag, int size, int loop);
int sas_set_volume(void *core, int voice, int left, int right, int effect_left, int effect_right);
int __sceSasSetPitch(void *core, int voice, int pitch);
int __sceSasSetKeyOn(void *core, int voice);
int __sceSasSetKeyOff(void *core, int voice);
int __sceSasCore(void *core, void *out);
int __sceSasRevType(void *core, int type);
int __sceSasRevEVOL(void *core, int left, int right);
int __sceSasRevVON(void *core, int dry, int wet);

enum { block_frames = 1024, blocks = 20, grain = 256 };

static short square[block_frames * 2] __attribute__((aligned(64)));
static short grain_buffer[grain * 2] __attribute__((aligned(64)));
static unsigned char sas_core[0x10000] __attribute__((aligned(64)));
/* Header 0x04: filter 0, shift 4; flags 0x04: loop start. Nibble 7 decodes to 1792, 9 to -1792. */
static const unsigned char vag[16] __attribute__((aligned(16))) = {
    0x04, 0x04, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
};

static void play_voice(void)
{
    int i;
    sas_set_voice(sas_core, 0, vag, sizeof vag, 1);
    __sceSasSetPitch(sas_core, 0, 0x800);
    sas_set_volume(sas_core, 0, 0x1000, 0x1000, 0x1000, 0x1000);
    __sceSasSetKeyOn(sas_core, 0);
    for (i = 0; i < 24; ++i) {
        __sceSasCore(sas_core, grain_buffer);
        sceAudioOutputPannedBlocking(1, 0x8000, 0x8000, grain_buffer);
    }
    __sceSasSetKeyOff(sas_core, 0);
    for (i = 0; i < 16; ++i) {
        __sceSasCore(sas_core, grain_buffer);
        sceAudioOutputPannedBlocking(1, 0x8000, 0x8000, grain_buffer);
    }
}

int main(int argument_length, const char *argument)
{
    unsigned int first = 0, last = 0;
    int i;
    for (i = 0; i < block_frames; ++i) {
        short level = (i & 32) ? -8000 : 8000;
        square[2 * i] = level;
        square[2 * i + 1] = level;
    }
    sceAudioChReserve(0, block_frames, 0);
    for (i = 0; i < blocks; ++i) {
        sceAudioOutputBlocking(0, 0x8000, square);
        if (i == 0)
            first = sceKernelGetSystemTimeLow();
        last = sceKernelGetSystemTimeLow();
    }
    sceKernelPrintf("audio_demo: %u us from the first to the last return\n", last - first);

    sceAudioChReserve(1, grain, 0);
    sas_init(sas_core, grain, 32, 0, 44100);
    play_voice();
    __sceSasRevType(sas_core, 5);
    __sceSasRevEVOL(sas_core, 0x1000, 0x1000);
    __sceSasRevVON(sas_core, 1, 1);
    play_voice();
    sceKernelPrintf("audio_demo: done\n");
    return 0;
}
