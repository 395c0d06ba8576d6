/* Needs 40 MiB above the load base: more guest RAM than the profile's 32 MiB. */

static unsigned char big_area[40u << 20];

int main(unsigned int argument_length, const char *argument)
{
    (void)argument;
    big_area[argument_length] = 1;
    return big_area[0];
}
