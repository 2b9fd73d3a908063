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

// Texts that are bytes rather than UTF-8 (arguments, environment, paths) travel
// through the JSON channels as hexadecimal, each byte as two digits.
std::string to_hex(const std::string& bytes);
nlohmann::json to_hex(const std::vector<std::string>& bytes);
// The bytes back; false for a text that is not hexadecimal.
bool from_hex(const nlohmann::json& hex, std::string& bytes);
bool from_hex(const nlohmann::json& hex, std::vector<std::string>& bytes);

// Gives every signal its default disposition and unblocks all, as a program
// started on the machine has them; for a child between fork and exec (raw
// system calls only, so the signals the C library keeps for itself are
// reset too).
void default_signal_dispositions();

// Host names of the simulated nodes: "node0" .. "node7". Returns -1 for any other name.
int parse_node_name(const std::string& host);

}  // namespace qelsim
