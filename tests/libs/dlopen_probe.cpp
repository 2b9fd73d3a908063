// Loads each library named on the command line with every symbol bound at
// once; prints the loader's complaint and exits 1 at the first that fails.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (!dlopen(argv[i], RTLD_NOW | RTLD_LOCAL)) {
            std::printf("%s\n", dlerror());
            return 1;
        }
    }
    return 0;
}
