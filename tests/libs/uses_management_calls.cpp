// A program of the management client library only.
#include "mcall.h"

int main(int argc, char **) {
    if (argc > 1) mcall_free(mcall_alloc(2, 0));  // never run: the reference is what counts
    return 0;
}
