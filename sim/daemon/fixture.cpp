/*
 * Turns a JSON description of the starting state into node flags and per-node file lists.
 * load_fixture parses the text, has check_fixture vet the known sections against the node mask,
 * and only then touches the nodes; fixture_files later reads the document kept in the cluster and
 * relies on that earlier vetting. No lock is taken here, so loading has to finish before other
 * threads use the cluster.
 */
#include "daemon/fixture.h"

#include <fstream>
#include <sstream>

namespace qelsim {
namespace {

const char* const kNodeFields[] = {"up", "member", "integrated", "reachable"};
const char* const kFileTops[] = {"/tmp/", "/common/", "/altroot/", "/etc/", "/opt/", "/var/", "/usr/"};

// Node number of a key of "nodes" or "files"; -1 when it is not one.
int node_key(const std::string& k) {
  // Exactly one digit is accepted, so 03 and 12 are refused and no two spellings can name the same
  // node.
  return k.size() == 1 && k[0] >= '0' && k[0] < '0' + kMaxNodes ? k[0] - '0' : -1;
}

}  // namespace

std::string check_fixture(const nlohmann::json& fx, unsigned mask) {
  if (!fx.is_object()) return "the fixture must be a JSON object";
  for (const char* section : {"nodes", "files"}) {
    if (!fx.contains(section)) continue;
    const auto& s = fx[section];
    if (!s.is_object()) return std::string("\"") + section + "\" must be an object keyed by node number";
    for (const auto& [k, v] : s.items()) {
      int n = node_key(k);
      if (n < 0) return std::string("\"") + section + "\": bad node \"" + k + "\" (expected 0 to 7)";
      // With mask 0x5 only nodes 0 and 2 may appear; an entry for node 1 is refused.
      if (!(mask & (1u << n)))
        return std::string("\"") + section + "\": node " + k + " is not in the node mask";
      if (!v.is_object()) return std::string("\"") + section + "\"." + k + " must be an object";
      for (const auto& [field, val] : v.items()) {
        if (std::string(section) == "nodes") {
          bool known = false;
          for (const char* f : kNodeFields) known |= field == f;
          if (!known) return "\"nodes\"." + k + ": unknown field \"" + field + "\"";
          if (!val.is_boolean()) return "\"nodes\"." + k + "." + field + " must be true or false";
        } else {
          bool ok = false;
          // The entries end in a slash, so /tmpx/a and plain /tmp both fail the prefix test. A
          // path like /tmp/../root passes it and is refused by the test for parent components.
          for (const char* t : kFileTops) ok |= field.rfind(t, 0) == 0;
          if (!ok || field.find("/../") != std::string::npos || field.ends_with("/.."))
            return "\"files\"." + k + ": \"" + field +
                   "\" is not under /tmp, /common, /altroot, /etc, /opt, /var or /usr";
          if (!val.is_string()) return "\"files\"." + k + ".\"" + field + "\" must be a string";
        }
      }
    }
  }
  return "";
}

bool load_fixture(Cluster& c, unsigned mask, const std::string& file, std::string* err) {
  if (mask == 0 || mask > 0xFF) {
    *err = "bad node mask: it must select some of nodes 0 to 7 (0x1 to 0xff)";
    return false;
  }
  c.fixture = nlohmann::json::object();
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) {
      *err = "cannot read fixture " + file;
      return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // The false turns off parse exceptions: malformed text, an empty file included, yields a
    // discarded value instead.
    c.fixture = nlohmann::json::parse(ss.str(), nullptr, false);
    if (c.fixture.is_discarded()) {
      *err = "fixture " + file + " is not valid JSON";
      return false;
    }
    std::string e = check_fixture(c.fixture, mask);
    if (!e.empty()) {
      *err = "fixture " + file + ": " + e;
      return false;
    }
  }
  // Node flags change only from here on, so a refused fixture leaves them as they were.
  for (int n = 0; n < kMaxNodes; ++n) c.nodes[n].present = mask & (1u << n);
  if (c.fixture.contains("nodes")) {
    for (const auto& [k, v] : c.fixture["nodes"].items()) {
      NodeState& s = c.nodes[node_key(k)];
      // A field left out of the fixture keeps the value the node already has.
      s.up = v.value("up", s.up);
      s.member = v.value("member", s.member);
      s.integrated = v.value("integrated", s.integrated);
      s.reachable = v.value("reachable", s.reachable);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> fixture_files(const Cluster& c, int n) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string k = std::to_string(n);
  // Both contains tests must come first, since indexing a const json object with a missing key is
  // undefined.
  if (c.fixture.contains("files") && c.fixture["files"].contains(k))
    for (const auto& [path, content] : c.fixture["files"][k].items()) out.emplace_back(path, content.get<std::string>());
  return out;
}

}  // namespace qelsim
