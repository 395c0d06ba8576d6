/* The demo guest program: greets, does a little Allegrex arithmetic, sleeps
   for a millisecond of guest time, reads a file from the disc when there is
   one, then draws a few frames with the GE, reading the controller before
   each and printing every change of the buttons, and ends. Its output is the
   same on every run with the same input. */

#include "allegrex.h"
#include "psp_imports.h"

static const char disc_file[] = "disc0:/PSP_GAME/USRDIR/HELLO.TXT";
/* A decimal number of frames to draw in place of twelve, for runs that send input while it draws. */
static const char frames_file[] = "ms0:/demo_frames.txt";

typedef struct {
    unsigned int time_stamp;
    unsigned int buttons;
    unsigned char lx, ly, rx, ry;
    unsigned char reserved[4];
} CtrlData;

int sceDisplaySetMode(int mode, int width, int height);
int sceDisplaySetFrameBuf(void *address, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
int sceCtrlSetSamplingCycle(int cycle);
int sceCtrlSetSamplingMode(int mode);
int sceCtrlReadBufferPositive(CtrlData *data, int count);
int sceGeListEnQueue(const void *list, void *stall, int callback, void *option);
int sceGeListSync(int id, int mode);
int sceGeDrawSync(int mode);

enum { frame_count = 12 };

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

/* One line in one write, so that it reaches the host as one line. */
typedef struct {
    char text[96];
    unsigned int length;
} Line;

static void add_text(Line *line, const char *text)
{
    while (*text && line->length < sizeof line->text - 1)
        line->text[line->length++] = *text++;
}

static void add_decimal(Line *line, unsigned int value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n > 0 && line->length < sizeof line->text - 1)
        line->text[line->length++] = digits[--n];
}

static void add_hex(Line *line, unsigned int value)
{
    add_text(line, "0x");
    for (int i = 7; i >= 0 && line->length < sizeof line->text - 1; --i)
        line->text[line->length++] = "0123456789ABCDEF"[(value >> (4 * i)) & 0xF];
}

static void say(Line *line)
{
    line->text[line->length++] = '\n';
    sceIoWrite(1, line->text, line->length);
}

#define GE(command, data) ((((unsigned int)(command)) << 24) | (((unsigned int)(data)) & 0xFFFFFFu))

/* Through-mode vertices of three float coordinates. */
enum { vertex_type = (3u << 7) | (1u << 23) };

static float vertices[frame_count][5][3] __attribute__((aligned(16)));
static unsigned int lists[frame_count][16] __attribute__((aligned(16)));

/* A frame's list: a sprite that moves with the frame and a triangle, then FINISH and END. */
static const unsigned int *build_list(int frame)
{
    float x = (float)(20 * frame);
    float (*v)[3] = vertices[frame];
    v[0][0] = x, v[0][1] = 40, v[0][2] = 0;
    v[1][0] = x + 32, v[1][1] = 72, v[1][2] = 0;
    v[2][0] = 240, v[2][1] = 136, v[2][2] = 0;
    v[3][0] = 300, v[3][1] = 136, v[3][2] = 0;
    v[4][0] = 270, v[4][1] = 200, v[4][2] = 0;

    unsigned int *at = lists[frame];
    unsigned int address = (unsigned int)&v[0][0];
    *at++ = GE(0x9C, 0);   /* frame buffer at the start of VRAM */
    *at++ = GE(0x9D, 512); /* 512 pixels a row */
    *at++ = GE(0x12, vertex_type);
    *at++ = GE(0x10, (address >> 8) & 0x0F0000);
    *at++ = GE(0x01, address);
    *at++ = GE(0x04, (6 << 16) | 2); /* sprite */
    *at++ = GE(0x04, (3 << 16) | 3); /* triangle, from the next vertices */
    *at++ = GE(0x0F, 0);
    *at++ = GE(0x0C, 0);
    return lists[frame];
}

/* Draws the frames, each after a read of the controller; prints each change of the buttons. */
static unsigned int frames_to_draw(void)
{
    SceUID fd = sceIoOpen(frames_file, PSP_O_RDONLY, 0);
    if (fd < 0)
        return frame_count;
    char text[16];
    int n = sceIoRead(fd, text, sizeof text - 1);
    sceIoClose(fd);
    unsigned int frames = 0;
    for (int i = 0; i < n && text[i] >= '0' && text[i] <= '9' && frames < 100000; ++i)
        frames = frames * 10 + (unsigned int)(text[i] - '0');
    return frames > 0 ? frames : frame_count;
}

static void run_frames(void)
{
    const unsigned int frames = frames_to_draw();
    sceDisplaySetMode(0, 480, 272);
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(1);
    unsigned int shown = 0;
    for (unsigned int frame = 1; frame <= frames; ++frame) {
        CtrlData pad = {0};
        sceCtrlReadBufferPositive(&pad, 1);
        if (pad.buttons != shown) {
            Line line = {{0}, 0};
            add_text(&line, "demo: frame ");
            add_decimal(&line, (unsigned int)frame);
            add_text(&line, " buttons ");
            add_hex(&line, pad.buttons);
            say(&line);
            shown = pad.buttons;
        }
        int id = sceGeListEnQueue(build_list((int)((frame - 1) % frame_count)), 0, -1, 0);
        sceGeListSync(id, 0);
        sceGeDrawSync(0);
        sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
        sceDisplayWaitVblankStart();
    }
    Line line = {{0}, 0};
    add_text(&line, "demo: drew ");
    add_decimal(&line, frames);
    add_text(&line, " frames");
    say(&line);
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
    run_frames();
    print("demo: done\n");
    return 0;
}
