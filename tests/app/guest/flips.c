/* Shows the same frame buffer again and again; only a flip limit ends it. */

int sceDisplaySetFrameBuf(void *top, int buffer_width, int pixel_format, int sync);

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    for (;;)
        sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
}
