// velmmedia: the library's command-line program.
#include <cstdio>
#include <cstring>

extern "C" int ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase();

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "demo") != 0) {
        std::fprintf(stderr, "usage: velmmedia demo [output-directory]\n");
        return 2;
    }
    std::printf("VELMMediaBase module marker: %d\n", ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase());
    return 0;
}
