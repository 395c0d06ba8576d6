/* Returns at once: the start-up code then ends the game with sceKernelExitGame. */

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    return 0;
}
