/* Never ends and never calls the OS: only the dispatch limit stops it. */

volatile unsigned int spin_count;

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    for (;;)
        ++spin_count;
}
