// Runs one command through update's child runner, for the tests:
//   exec_probe [--screen] [--join] [--capture BYTES] [--dots] [--twice] -- PATH ARGS...
// Prints "result=N" and, with a capture buffer, "captured=N" and the
// captured bytes' checksum on standard output.
#include "update.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

int main(int argc, char **argv)
{
    ulog_exec_opts_t ops{};
    size_t capture = 0;
    bool twice = false;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--screen") == 0)
            ops.ulog_exec_opts |= ULOG_EXEC_SCREEN;
        else if (strcmp(argv[i], "--join") == 0)
            ops.ulog_exec_opts |= ULOG_EXEC_JOIN_STDERR;
        else if (strcmp(argv[i], "--twice") == 0)
            twice = true;
        else if (strcmp(argv[i], "--dots") == 0)
            do_dots = 1;
        else if (strcmp(argv[i], "--capture") == 0 && i + 1 < argc)
            capture = strtoul(argv[++i], nullptr, 10);
    }
    if (i + 1 >= argc)
        return 2;
    setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<char> buf(capture);
    if (capture > 0) {
        ops.ulog_buf_stdout = buf.data();
        ops.ulog_buf_stdout_len = (uint32_t)capture;
    }
    ops.ulog_exec_vec = argv + i + 1;
    int result = ulog_exec_ops(&ops, nullptr);
    printf("result=%d\n", result);
    if (twice) // the same options start the same command again
        printf("result=%d\n", ulog_exec_ops(&ops, nullptr));
    if (capture > 0) {
        const ulog_exec_state_t *st = ulog_exec_states;
        size_t got = (size_t)(st->ulog_st_stdout_cur - st->ulog_st_stdout);
        unsigned long sum = 0;
        for (size_t k = 0; k < got; k++)
            sum = sum * 31 + (unsigned char)buf[k];
        printf("captured=%zu sum=%lu\n", got, sum);
    }
    return 0;
}
