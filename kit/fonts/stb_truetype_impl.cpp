// The one translation unit that holds stb_truetype's implementation. Every
// face is checked by font_file.cpp and font_structure_check.cpp before these
// functions see it.

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
