// rsh and rcp of a simulated node's view (installed there as /usr/bin/rsh and
// /usr/bin/rcp). The simulator runs the command or the copy on the named node:
//   rsh [-n] [-l user] nodeN command [args...]
//   rcp [-p] [-r] [[user@]nodeN:]source... [[user@]nodeN:]target
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ctl.h"

// Sends one remote-shell or remote-copy request to the simulator over a socket and exits with the
// status that comes back. main picks the mode from the last part of argv[0], so one binary serves
// both names, and packs options, operands and the whole environment into a JSON request. run
// passes it on with descriptors for input, output and error, prints a returned message to stderr
// and yields the exit code.
extern char** environ;

namespace {

int usage(const std::string& tool) {
  if (tool == "rcp")
    std::fprintf(stderr, "usage: rcp [-p] [-r] [[user@]nodeN:]source... [[user@]nodeN:]target\n");
  else
    std::fprintf(stderr, "usage: rsh [-n] [-l user] nodeN command [args...]\n");
  return 1;
}

int run(const std::string& tool, const nlohmann::json& req, int in) {
  nlohmann::json reply;
  std::string err;
  if (!qelsim::call(qelsim::kViewRemoteSocket, req, reply, &err, {in, 1, 2})) {
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), err.c_str());
    return 1;
  }
  if (reply.contains("message"))
    std::fprintf(stderr, "%s\n", reply["message"].get<std::string>().c_str());
  // A reply without a status counts as a failure, with exit code 1.
  return reply.value("status", 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::string tool = slash ? slash + 1 : argv[0];
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  if (tool == "rcp") {
    bool rec = false, preserve = false;
    int c;
    while ((c = getopt(argc, argv, "+prx")) != -1) {
      if (c == 'r') rec = true;
      else if (c == 'p') preserve = true;
      else if (c != 'x') return usage(tool);
    }
    if (argc - optind < 2) return usage(tool);
    std::vector<std::string> sources(argv + optind, argv + argc - 1);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "/");
    return run(tool,
               {{"op", "rcp"}, {"recursive", rec}, {"preserve", preserve}, {"cwd", cwd}, {"sources", sources},
                {"target", argv[argc - 1]}, {"env", env}},
               0);
  }
  if (tool != "rsh") {
    std::fprintf(stderr, "%s: run me as rsh or rcp\n", tool.c_str());
    return 1;
  }
  bool no_stdin = false;
  int c;
  // The leading + stops option parsing at the node name, so in "rsh node1 ls -l" the -l stays with
  // ls. The user given to rsh's own -l is accepted and dropped.
  while ((c = getopt(argc, argv, "+nl:")) != -1) {
    if (c == 'n') no_stdin = true;
    else if (c != 'l') return usage(tool);
  }
  if (argc - optind < 2) return usage(tool);
  std::string host = argv[optind++];
  std::string command;
  for (int i = optind; i < argc; ++i) command += (command.empty() ? "" : " ") + std::string(argv[i]);
  // With -n the command sees end of file at once instead of taking the caller's input.
  int in = no_stdin ? open("/dev/null", O_RDONLY | O_CLOEXEC) : 0;
  return run(tool, {{"op", "rsh"}, {"host", host}, {"command", command}, {"env", env}}, in);
}
