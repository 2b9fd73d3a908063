/*
 * tclrun: starts one of the management shell's compiled Tcl scripts.
 *
 * The name the program is started under picks the script:
 * /opt/qel/bin/<basename of argv[0]>.tbc, unless QELUIMAIN names another
 * path. The script path is put in front of the arguments and the whole
 * vector is handed to the Tcl main loop, which runs the script and ends the
 * process with its status.
 */
#include <libgen.h>
#include <tcl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char script_dir[] = "/opt/qel/bin/";
const char script_ext[] = ".tbc";

int alloc_failed(const char *prog)
{
    std::fprintf(stderr, "%s: memory allocation failed\n", prog);
    return 1;
}

} // namespace

extern "C" int Tcl_AppInit(Tcl_Interp *interp)
{
    if (Tcl_Init(interp) == TCL_ERROR)
        return TCL_ERROR;
    return TCL_OK;
}

int main(int ac, char **av)
{
    /* Some loaders hand over an empty vector; treat the name as empty. */
    const char *prog = ac > 0 && av[0] != nullptr ? av[0] : "";
    int nac = ac > 0 ? ac : 1;

    /* Program name, script path, the arguments, and the closing null. */
    char **nav = static_cast<char **>(std::malloc(sizeof(char *) * (nac + 2)));
    if (nav == nullptr)
        return alloc_failed(prog);
    nav[0] = const_cast<char *>(prog);

    const char *uimain = std::getenv("QELUIMAIN");
    if (uimain != nullptr) {
        nav[1] = const_cast<char *>(uimain);
    } else {
        /* basename may write into its argument: work on a copy. */
        char *copy = strdup(prog);
        if (copy == nullptr)
            return alloc_failed(prog);
        const char *base = basename(copy);
        std::size_t len = std::strlen(script_dir) + std::strlen(base) + std::strlen(script_ext) + 1;
        char *path = static_cast<char *>(std::malloc(len));
        if (path == nullptr)
            return alloc_failed(prog);
        std::snprintf(path, len, "%s%s%s", script_dir, base, script_ext);
        nav[1] = path;
    }

    for (int i = 1; i < ac; i++)
        nav[i + 1] = av[i];
    nav[nac + 1] = nullptr;

    /* The vector, the copy and the path live as long as the process. */
    Tcl_Main(nac + 1, nav, Tcl_AppInit);
    return 0;
}
