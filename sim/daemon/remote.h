// The server side of the rsh and rcp stand-ins of the node views.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cluster.h"

namespace qelsim {

struct RemoteEnv {
  Cluster* cluster;
  int from;               // node whose stand-in asked
  int conn;               // the stand-in's connection (its hang-up kills the work)
  int (*init_pidfd)(int node);  // -1 for a node not in the cluster
};

// Requests:
//   {"op":"rsh","host":H,"command":TEXT} with the caller's three standard streams
//   {"op":"rcp","recursive":B,"cwd":DIR,"sources":[WHERE...],"target":WHERE} with the same,
//       WHERE being "[nodeN:]path"
// Reply: {"status":N} and, when the request could not start, "message" for standard error.
nlohmann::json serve_remote_request(const RemoteEnv& env, const nlohmann::json& req, std::vector<int>& fds);

// Why `host` cannot be reached from a node ("" when it can): an unknown or absent
// host, a node that is down or unreachable.
std::string reach_error(Cluster& c, const std::string& host, int* node);

}  // namespace qelsim
