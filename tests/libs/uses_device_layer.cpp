// A program of the control-device layer only.
#include "qel_ioctl.h"

int main(int argc, char **) {
    if (argc > 1) sc_open();  // never run: the reference is what counts
    return 0;
}
