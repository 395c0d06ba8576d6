/* The movie guest program: what a game does to show its movies. It reads the
   header of disc0:/MOVIE.PMF through scePsmf, plays the movie through sceMpeg
   (a ringbuffer that its callback fills from the file by sceIoRead, pictures
   decoded into VRAM, sound into a buffer) and then through the PSMF player.
   Each line of its report goes out in one sceIoWrite on descriptor 1. */

#include "psp_imports.h"
#include "guest_line.h"

/* Plays one movie twice and reports what came out, so that a run can be checked line by line. main
   first reads 2048 bytes of the file into header, which both read_header and play_through_mpeg
   depend on. The first pass pulls packs through fill_ring into the ring, takes access units out
   and checksums each picture in VRAM; fill_ring tells that loop through file_done that the file
   has run out. The second pass starts after the first has closed its descriptor and deleted its
   handle, and hands the player only the path. Both passes decode sound into pcm, whose contents
   are never looked at. */
int sceDisplayWaitVblankStart(void);
int scePsmfSetPsmf(void *psmf, void *file_start);
int scePsmfGetNumberOfStreams(void *psmf);
int scePsmfGetNumberOfSpecificStreams(void *psmf, int type);
int scePsmfSpecifyStream(void *psmf, int number);
int scePsmfGetVideoInfo(void *psmf, unsigned int *info);
int sceMpegInit(void);
int sceMpegFinish(void);
int sceMpegRingbufferQueryMemSize(int packets);
int sceMpegRingbufferDestruct(void *ring);
int sceMpegRingbufferAvailableSize(void *ring);
int sceMpegRingbufferPut(void *ring, int packets, int available);
int sceMpegQueryMemSize(int mode);
int sceMpegDelete(unsigned int *handle);
int sceMpegQueryStreamOffset(unsigned int *handle, void *header, unsigned int *offset);
unsigned int sceMpegRegistStream(unsigned int *handle, int type, int number);
int sceMpegInitAu(unsigned int *handle, unsigned int es_buffer, unsigned int *au);
int sceMpegGetAvcAu(unsigned int *handle, unsigned int stream, unsigned int *au, int *attribute);
int sceMpegGetAtracAu(unsigned int *handle, unsigned int stream, unsigned int *au, int *attribute);
int sceMpegAtracDecode(unsigned int *handle, unsigned int *au, void *out, int init);
int scePsmfPlayerCreate(unsigned int *player, unsigned int *data);
int scePsmfPlayerSetPsmf(unsigned int *player, const char *path);
int scePsmfPlayerStart(unsigned int *player, unsigned int *record, int pts);
int scePsmfPlayerGetVideoData(unsigned int *player, unsigned int *record);
int scePsmfPlayerGetAudioData(unsigned int *player, void *out);
int scePsmfPlayerUpdate(unsigned int *player);
int scePsmfPlayerGetCurrentStatus(unsigned int *player);
int scePsmfPlayerDelete(unsigned int *player);
/* wide_calls.S: the calls with arguments in t0 to t2. */
int ringbuffer_construct(void *ring, int packets, void *data, int size, int (*callback)(void *, int, void *),
                         void *argument);
int mpeg_create(unsigned int *handle, void *data, int size, void *ring, int frame_width, int mode, int ddr_top);
int avc_decode(unsigned int *handle, unsigned int *au, int frame_width, unsigned int *destination, int *status);

static const char movie_file[] = "disc0:/MOVIE.PMF";

/* The cast makes no_data a negative int, so it compares equal to the signed result of
   sceMpegGetAvcAu. */
enum { ring_packets = 16, pack_bytes = 2048, frame_width = 512, no_data = (int)0x80618001 };

static unsigned char header[pack_bytes] __attribute__((aligned(64)));
static unsigned int psmf_record[32];
static unsigned int ring[16];
static unsigned char ring_data[ring_packets * pack_bytes] __attribute__((aligned(64)));
static unsigned char mpeg_data[0x10000] __attribute__((aligned(64)));
static unsigned int mpeg_handle;
static unsigned int video_au[6], audio_au[6];
static short pcm[4096] __attribute__((aligned(64)));
static unsigned int player_picture[frame_width * 272] __attribute__((aligned(64)));

static SceUID movie_fd;
/* Set by the first short read and never cleared; from then on the play loop stops filling and ends
   once the ring has run dry. */
static int file_done;


/* The ringbuffer callback: reads whole packs of the stream into the ring. */
static int fill_ring(void *target, int packets, void *argument)
{
    (void)argument;
    int got = sceIoRead(movie_fd, target, (unsigned int)(packets * pack_bytes));
    /* A short read means the end of the file, and a negative result, an error, lands here too.
       Asked for 16 packs (32768 bytes) and given 5000 bytes, the callback sets file_done and
       returns 2, leaving out the incomplete third pack. */
    if (got < packets * pack_bytes)
        file_done = 1;
    return got > 0 ? got / pack_bytes : 0;
}

/* A checksum (FNV-1a over whole words) of the picture's 480 x 272 pixels as
   they stand in VRAM. */
static unsigned int vram_checksum(const volatile unsigned int *pixels)
{
    unsigned int sum = 2166136261u;
    /* Rows are frame_width (512) words apart but only 480 are shown, so the last 32 words of each
       row stay out of the sum. The unsigned multiplication wraps at 32 bits, as the hash needs. */
    for (int y = 0; y < 272; ++y)
        for (int x = 0; x < 480; ++x)
            sum = (sum ^ pixels[y * frame_width + x]) * 16777619u;
    return sum;
}

static void read_header(void)
{
    scePsmfSetPsmf(psmf_record, header);
    unsigned int info[2] = {0, 0};
    /* The video info is that of the selected stream, so the selection has to come first. */
    scePsmfSpecifyStream(psmf_record, 0);
    scePsmfGetVideoInfo(psmf_record, info);
    put("movie_demo: psmf streams ");
    put_number(scePsmfGetNumberOfStreams(psmf_record));
    put(" video ");
    put_number(scePsmfGetNumberOfSpecificStreams(psmf_record, 0));
    put(" atrac ");
    put_number(scePsmfGetNumberOfSpecificStreams(psmf_record, 1));
    put(" size ");
    put_number((int)info[0]);
    put("x");
    put_number((int)info[1]);
    end_line();
}

static void play_through_mpeg(void)
{
    /* Volatile, because the decoder writes these pixels through a plain address the compiler
       cannot connect with this pointer; each checksum must read memory afresh. */
    volatile unsigned int *vram = (volatile unsigned int *)0x04000000;
    unsigned int destination = 0x04000000;
    sceMpegInit();
    ringbuffer_construct(ring, ring_packets, ring_data, sceMpegRingbufferQueryMemSize(ring_packets), fill_ring, 0);
    if (mpeg_create(&mpeg_handle, mpeg_data, sceMpegQueryMemSize(0), ring, frame_width, 0, 0) != 0) {
        put("movie_demo: mpeg create failed");
        end_line();
        return;
    }
    unsigned int offset = 0;
    sceMpegQueryStreamOffset(&mpeg_handle, header, &offset);
    movie_fd = sceIoOpen(movie_file, PSP_O_RDONLY, 0);
    unsigned char skip[pack_bytes];
    /* Moves the file position past the header to the start of the stream, since fill_ring reads on
       from wherever the descriptor stands. An offset of 2048 takes one read, and one of 0 takes
       none. */
    for (unsigned int at = 0; at < offset; at += pack_bytes)
        sceIoRead(movie_fd, skip, pack_bytes);
    unsigned int video_stream = sceMpegRegistStream(&mpeg_handle, 0, 0);
    unsigned int audio_stream = sceMpegRegistStream(&mpeg_handle, 1, 0);
    sceMpegInitAu(&mpeg_handle, 1, video_au);
    sceMpegInitAu(&mpeg_handle, 0, audio_au);

    int pictures = 0, sounds = 0;
    /* The guard ends the loop after 1000 passes even if the stream never reports its end. */
    for (int guard = 0; guard < 1000; ++guard) {
        int free_packets = sceMpegRingbufferAvailableSize(ring);
        if (free_packets > 0 && !file_done)
            sceMpegRingbufferPut(ring, free_packets, free_packets);
        int attribute = 0;
        int result = sceMpegGetAvcAu(&mpeg_handle, video_stream, video_au, &attribute);
        /* An empty ring is the end only when the file is used up too; otherwise the next pass
           refills it and asks again. */
        if (result == no_data) {
            if (file_done)
                break;
            continue;
        }
        int status = 0;
        avc_decode(&mpeg_handle, video_au, frame_width, &destination, &status);
        /* A unit can go in without a picture coming out; only a nonzero status is counted and
           reported. */
        if (status) {
            put("movie_demo: picture ");
            put_number(pictures++);
            put(" pts ");
            put_number((int)video_au[1]);
            put(" checksum ");
            /* Every picture is decoded to the same address, so it has to be summed before the next
               decode overwrites it. */
            put_hex(vram_checksum(vram));
            put(" first ");
            put_hex(vram[0]);
            put(" last ");
            /* Row 271, column 479 is the last visible pixel: word 271 * 512 + 479 = 139231. */
            put_hex(vram[271 * frame_width + 479]);
            end_line();
        }
        /* A pass takes at most one picture unit but drains the sound units until the call returns
           nonzero. Each decode overwrites pcm; only the number of units is kept. */
        while (sceMpegGetAtracAu(&mpeg_handle, audio_stream, audio_au, &attribute) == 0) {
            sceMpegAtracDecode(&mpeg_handle, audio_au, pcm, 0);
            ++sounds;
        }
    }
    put("movie_demo: mpeg ");
    put_number(pictures);
    put(" pictures ");
    put_number(sounds);
    put(" sounds");
    end_line();
    sceIoClose(movie_fd);
    /* Taken down in reverse order: the handle was created over the ring, so it goes first. */
    sceMpegDelete(&mpeg_handle);
    sceMpegRingbufferDestruct(ring);
    sceMpegFinish();
}

static void play_through_player(void)
{
    static unsigned int player;
    unsigned int create[3] = {0, 0x285800, 0};
    unsigned int start[6] = {0, 0, 0, 0, 0, 0};
    /* Row width in pixels, the address the picture goes to, and a last word in which the player
       returns the picture's time stamp, printed below. */
    unsigned int video[3] = {frame_width, (unsigned int)player_picture, 0};
    /* The || chain keeps the order create, set, start and skips the remaining calls after the
       first failure. */
    if (scePsmfPlayerCreate(&player, create) != 0 || scePsmfPlayerSetPsmf(&player, movie_file) != 0 ||
        scePsmfPlayerStart(&player, start, 0) != 0) {
        put("movie_demo: player start failed");
        end_line();
        return;
    }
    put("movie_demo: player stamps");
    for (int guard = 0; guard < 200; ++guard) {
        /* A nonzero result means no picture was handed out this time, so no stamp is printed for
           the pass. */
        if (scePsmfPlayerGetVideoData(&player, video) == 0) {
            put(" ");
            put_number((int)video[2]);
        }
        scePsmfPlayerGetAudioData(&player, pcm);
        scePsmfPlayerUpdate(&player);
        /* Paces the loop at one pass per vertical blank, so the bound of 200 passes is a little
           over three seconds. */
        sceDisplayWaitVblankStart();
        if (scePsmfPlayerGetCurrentStatus(&player) == 0x200)
            break;
    }
    end_line();
    put("movie_demo: player status ");
    /* Shows how the loop ended: 200 hexadecimal if the movie played out, another status if the
       guard ran out first. */
    put_hex((unsigned int)scePsmfPlayerGetCurrentStatus(&player));
    end_line();
    scePsmfPlayerDelete(&player);
}

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    SceUID fd = sceIoOpen(movie_file, PSP_O_RDONLY, 0);
    if (fd < 0) {
        put("movie_demo: cannot open the movie, error ");
        put_hex((unsigned int)fd);
        end_line();
        return 1;
    }
    sceIoRead(fd, header, sizeof header);
    sceIoClose(fd);
    read_header();
    play_through_mpeg();
    play_through_player();
    put("movie_demo: done");
    end_line();
    return 0;
}
