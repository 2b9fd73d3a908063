// Control channel between the simulator daemon and its clients (`qelsim`, the
// rsh/rcp stand-ins): one JSON object per message, with optional file
// descriptors attached (SCM_RIGHTS). A message is a 4-byte little-endian length
// followed by that many bytes of JSON text.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelsim {

// Sends `msg` with `fds` attached. Returns false on a transport error.
bool send_msg(int sock, const nlohmann::json& msg, const std::vector<int>& fds = {});
// Receives one message; received descriptors are appended to *fds (closed when
// fds is null). Returns false at end of stream or on a malformed message.
bool recv_msg(int sock, nlohmann::json& msg, std::vector<int>* fds = nullptr);

// Connects to the Unix socket at `path`; -1 with errno set on failure.
int connect_unix(const std::string& path);
// Creates a listening Unix socket at `path` (replacing a stale one), mode 0600.
// Returns -1 and fills *err on failure.
int listen_unix(const std::string& path, std::string* err);

// Sends one request and waits for the reply on a fresh connection.
// Returns false and fills *err when the daemon cannot be reached.
bool call(const std::string& path, const nlohmann::json& req, nlohmann::json& reply, std::string* err,
          const std::vector<int>& fds = {});

// Paths inside a cluster's state directory.
std::string ctl_socket_path(const std::string& dir);
std::string device_socket_path(const std::string& dir, int node);
std::string remote_socket_path(const std::string& dir, int node);
std::string pid_file_path(const std::string& dir);

// Where a node's view finds the socket of the rsh/rcp stand-ins.
constexpr const char* kViewRemoteSocket = "/.qelsim/remote";

// Reads `fd` to its end and closes it: the start-up handshakes of the daemon and
// the node views write "ok" or what went wrong on a pipe.
std::string read_to_end(int fd);

// Host names of the simulated nodes: "node0" .. "node7". Returns -1 for any other name.
int parse_node_name(const std::string& host);

}  // namespace qelsim
