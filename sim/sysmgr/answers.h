// The simulated system manager's answers: each management call it serves is
// answered from the "sysmgr" section of the cluster fixture and the state
// set with `qelsim set sysmgr...`.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "mcall.h"

namespace qelsim::sysmgr {

// What the daemon decided about one call before the server answers it.
struct Decision {
  std::string mode = "up";     // "up" or "initializing"
  unsigned version = MCALL_VERSION;
  unsigned preserved = 0;      // pshow_ld_count
  bool fail = false;           // answer with fail_status and fail_text instead
  int fail_status = 0;
  std::string fail_text;
  bool stall = false;          // hold the call without answering
  unsigned vlun_chunk = 2;     // exports per MCVL_SHOW reply
};

constexpr const char* kInitializingText = "System manager is still initializing; try again later.";

// Builds the reply in *rec (which may be reallocated) from the request it
// holds; returns the status, which is also left in mc_status. `fx` is the
// fixture's "sysmgr" object (or null).
status_t answer(mcall_t** rec, const nlohmann::json& fx, const Decision& d);

// The request fields of a call, for `qelsim show calls`.
nlohmann::json call_fields(const mcall_t* rec);

// Operation names; nullptr / -1 when unknown.
const char* mcop_name(unsigned code);
int mcop_code(const std::string& name);

// "N:S:P" as a port identifier; "none" is 0xFFFC. Throws std::runtime_error.
std::uint16_t parse_port(const std::string& s);

}  // namespace qelsim::sysmgr
