// A program of the repository client only.
#include "qel_pr.h"

int main(int argc, char **) {
    pr_tableid t;
    if (argc > 1) pr_lookup_table("update_history", 0, &t);  // never run: the reference is what counts
    return 0;
}
