// A private view of one node for running update: its own mount and PID
// namespaces, and private /common, /tmp, /etc (overlay), /opt/qel,
// /var/log/qel, /var/opt/qel and /altroot held in a temporary directory that
// the test can read and prepare from outside.
#pragma once

#include <string>
#include <vector>

namespace updtest {

struct RunResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;          // written to standard input, then closed
    bool tty_input = false;     // standard input is a terminal
    long small_common_kb = 0;   // /common is a tmpfs of this size
};

class NodeView {
public:
    NodeView();
    ~NodeView();
    NodeView(const NodeView &) = delete;
    NodeView &operator=(const NodeView &) = delete;

    RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});
    // Runs a shell command line inside the view.
    RunResult sh(const std::string &command, const RunOptions &opts = {});
    // Runs update with the given arguments inside the view.
    RunResult update(const std::vector<std::string> &args, const RunOptions &opts = {});

    // Where a path of the view lives on the machine ("/etc/x" names the
    // overlay's upper layer, so files put there appear in the view's /etc).
    std::string host(const std::string &view_path) const;
    std::string read(const std::string &view_path) const;
    void write(const std::string &view_path, const std::string &text, int mode = 0644) const;
    bool exists(const std::string &view_path) const;
    // Builds a sample package into the view's /tmp; returns its view path.
    std::string make_package(const std::string &name, const std::string &options = "");

    static std::string update_binary();

private:
    std::string root_;
};

} // namespace updtest
