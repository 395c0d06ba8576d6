/* A movie drawn in the window as a game shows one: the PSMF player decodes disc0:/MOVIE.PMF
   (the movie demo's disc) into a 512-pixel-wide 8888 frame buffer in main RAM, and each
   picture it hands out is flipped onto the display. */

#include "psp_imports.h"

int sceDisplaySetFrameBuf(void *top, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
int scePsmfPlayerCreate(unsigned int *player, unsigned int *data);
int scePsmfPlayerSetPsmf(unsigned int *player, const char *path);
int scePsmfPlayerStart(unsigned int *player, unsigned int *record, int pts);
int scePsmfPlayerGetVideoData(unsigned int *player, unsigned int *record);
int scePsmfPlayerUpdate(unsigned int *player);
int scePsmfPlayerGetCurrentStatus(unsigned int *player);
int scePsmfPlayerDelete(unsigned int *player);

enum { frame_width = 512, finished = 0x200 };

static unsigned int picture[frame_width * 272] __attribute__((aligned(64)));

int main(unsigned int argument_length, const char *argument)
{
    static unsigned int player;
    unsigned int create[3] = {0, 0x285800, 0};
    unsigned int start[6] = {0, 0, 0, 0, 0, 0};
    unsigned int video[3] = {frame_width, (unsigned int)picture, 0};
    (void)argument_length;
    (void)argument;
    if (scePsmfPlayerCreate(&player, create) != 0 || scePsmfPlayerSetPsmf(&player, "disc0:/MOVIE.PMF") != 0 ||
        scePsmfPlayerStart(&player, start, 0) != 0)
        return 1;
    for (int guard = 0; guard < 200; ++guard) {
        if (scePsmfPlayerGetVideoData(&player, video) == 0)
            sceDisplaySetFrameBuf(picture, frame_width, 3, 1);
        scePsmfPlayerUpdate(&player);
        sceDisplayWaitVblankStart();
        if (scePsmfPlayerGetCurrentStatus(&player) == finished)
            break;
    }
    scePsmfPlayerDelete(&player);
    return 0;
}
