#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("bexil %s\n", BEXIL_VERSION);
            return 0;
        }
    }
    std::fprintf(stderr, "usage: bexil --version\n");
    return 2;
}
