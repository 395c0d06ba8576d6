/* The ATRAC guest program: what a game does to play its music. It plays
   disc0:/MUSIC.AT3 with one loop twice: first set whole from a buffer holding
   the file, then streamed through a 4 KiB buffer refilled from the file as
   sceAtracGetStreamDataInfo asks. Each decoded block goes out through
   sceAudioOutputBlocking; each line of its report goes out in one sceIoWrite
   on descriptor 1. */

#include "psp_imports.h"
#include "guest_line.h"

int sceIoLseek32(SceUID fd, int offset, int whence);
int sceAtracSetDataAndGetID(void *buffer, unsigned int size);
int sceAtracSetHalfwayBufferAndGetID(void *buffer, unsigned int read_size, unsigned int buffer_size);
int sceAtracSetLoopNum(int id, int loops);
int sceAtracGetSoundSample(int id, int *end_sample, int *loop_start, int *loop_end);
/* decode_data.S: sceAtracDecodeData with its fifth argument in t0. */
int decode_data(int id, short *out, int *samples, unsigned int *end, int *remaining_frames);
int sceAtracGetStreamDataInfo(int id, unsigned char **write, unsigned int *bytes, unsigned int *offset);
int sceAtracAddStreamData(int id, unsigned int bytes);
int sceAtracReleaseAtracID(int id);
int sceAudioChReserve(int channel, int samples, int format);
int sceAudioOutputBlocking(int channel, int volume, void *buffer);
int sceAudioChRelease(int channel);

static const char music_file[] = "disc0:/MUSIC.AT3";

enum { block_samples = 1024, stream_buffer_size = 0x1000 };

static unsigned char whole_file[0x8000] __attribute__((aligned(64)));
static unsigned char stream_buffer[stream_buffer_size] __attribute__((aligned(64)));
static short pcm[2 * block_samples] __attribute__((aligned(64)));


static void start_line(const char *how)
{
    put("atrac_demo: ");
    put(how);
    put(" ");
}

/* Refills the streamed track's buffer from the file when the module asks for bytes. */
static int refill(int id, SceUID fd)
{
    unsigned char *write = 0;
    unsigned int bytes = 0, offset = 0;
    if (sceAtracGetStreamDataInfo(id, &write, &bytes, &offset) != 0 || bytes == 0)
        return 0;
    sceIoLseek32(fd, (int)offset, PSP_SEEK_SET);
    int got = sceIoRead(fd, write, bytes);
    if (got <= 0)
        return 0;
    sceAtracAddStreamData(id, (unsigned int)got);
    return 1;
}

/* Decodes to the end flag, playing every block; fd >= 0 streams from it. */
static void play(const char *how, int id, SceUID fd)
{
    int end_sample = 0, loop_start = 0, loop_end = 0;
    sceAtracGetSoundSample(id, &end_sample, &loop_start, &loop_end);
    start_line(how);
    put("id ");
    put_number(id);
    put(", end sample ");
    put_number(end_sample);
    put(", loop ");
    put_number(loop_start);
    put("..");
    put_number(loop_end);
    end_line();
    sceAtracSetLoopNum(id, 1);

    int decodes = 0, total = 0, refills = 0;
    unsigned int end = 0;
    while (!end && decodes < 1000) {
        if (fd >= 0)
            refills += refill(id, fd);
        for (int i = 0; i < 2 * block_samples; ++i)
            pcm[i] = 0;
        int samples = 0, remaining = 0;
        int result = decode_data(id, pcm, &samples, &end, &remaining);
        if (result != 0) {
            start_line(how);
            put("decode failed with ");
            put_hex((unsigned int)result);
            end_line();
            return;
        }
        if (decodes == 0) {
            start_line(how);
            put("first decode gives ");
            put_number(samples);
            put(" samples");
            end_line();
        }
        ++decodes;
        total += samples;
        sceAudioOutputBlocking(0, 0x8000, pcm);
    }
    start_line(how);
    put_number(decodes);
    put(" decodes give ");
    put_number(total);
    put(" samples");
    end_line();
    int samples = -1;
    start_line(how);
    put("after the end ");
    put_hex((unsigned int)decode_data(id, pcm, &samples, &end, 0));
    put(", samples ");
    put_number(samples);
    end_line();
    if (fd >= 0) {
        start_line(how);
        put(refills > 0 ? "refilled from the file" : "never refilled");
        end_line();
    }
}

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    sceAudioChReserve(0, block_samples, 0);

    SceUID fd = sceIoOpen(music_file, PSP_O_RDONLY, 0);
    if (fd < 0) {
        start_line("whole");
        put("cannot open the music, error ");
        put_hex((unsigned int)fd);
        end_line();
        return 1;
    }
    int size = sceIoRead(fd, whole_file, sizeof whole_file);
    int id = sceAtracSetDataAndGetID(whole_file, (unsigned int)size);
    if (id < 0) {
        start_line("whole");
        put("set data failed with ");
        put_hex((unsigned int)id);
        end_line();
    } else {
        play("whole", id, -1);
        sceAtracReleaseAtracID(id);
    }

    sceIoLseek32(fd, 0, PSP_SEEK_SET);
    int got = sceIoRead(fd, stream_buffer, stream_buffer_size);
    id = sceAtracSetHalfwayBufferAndGetID(stream_buffer, (unsigned int)got, stream_buffer_size);
    if (id < 0) {
        start_line("streamed");
        put("set data failed with ");
        put_hex((unsigned int)id);
        end_line();
    } else {
        play("streamed", id, fd);
        sceAtracReleaseAtracID(id);
    }
    sceIoClose(fd);
    sceAudioChRelease(0);
    put("atrac_demo: done");
    end_line();
    return 0;
}
