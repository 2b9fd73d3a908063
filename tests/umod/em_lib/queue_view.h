// What a simulated node's event queue holds, as `qelsim show events N` lists
// it: each record's header fields and its payload bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "evt.h"
#include "sim/testing/sim_cluster.h"

namespace evtq {

struct Shown {
    unsigned id = 0, nid = 0, ordering = 0, severity = 0, evt_class = 0, autofix = 0, type = 0, len = 0;
    std::vector<std::uint8_t> payload;  // the bytes from offset 48

    std::uint32_t u32(std::size_t off) const {
        std::uint32_t v;
        std::memcpy(&v, payload.data() + off - sizeof(evt_t), sizeof v);
        return v;
    }
    std::uint64_t u64(std::size_t off) const {
        std::uint64_t v;
        std::memcpy(&v, payload.data() + off - sizeof(evt_t), sizeof v);
        return v;
    }
    std::string str(std::size_t off) const {
        return std::string(reinterpret_cast<const char*>(payload.data() + off - sizeof(evt_t)));
    }
    std::uint8_t byte(std::size_t off) const { return payload.at(off - sizeof(evt_t)); }
    // The whole record again, header included, for handing to a renderer.
    std::vector<std::uint8_t> record() const {
        std::vector<std::uint8_t> r(sizeof(evt_t), 0);
        evt_t h;
        std::memset(&h, 0, sizeof h);
        h.evt_id.id = id;
        h.evt_id.nid = static_cast<node_t>(nid);
        h.ordering = ordering;
        h.severity = severity;
        h.evt_class = static_cast<qel_u16>(evt_class);
        h.evt_autofix = static_cast<qel_u16>(autofix);
        h.type = type;
        h.total_len = len;
        std::memcpy(r.data(), &h, sizeof h);
        r.insert(r.end(), payload.begin(), payload.end());
        return r;
    }
};

// The records node `node` holds, oldest first.
inline std::vector<Shown> shown(const qelsim::testing::SimCluster& c, int node) {
    std::istringstream in(c.show("events " + std::to_string(node)));
    std::vector<Shown> v;
    std::string line;
    std::getline(in, line);  // node N: K event(s)
    // Each record is a header line and a payload line; other lines (such as
    // a rendered text) are passed over.
    while (std::getline(in, line)) {
        Shown s;
        char time[40];
        long long eincn;
        if (std::sscanf(line.c_str(),
                        "  id %u nid %u eincn %lld time %39s ordering %u severity %u class %u autofix %u type %u len %u",
                        &s.id, &s.nid, &eincn, time, &s.ordering, &s.severity, &s.evt_class, &s.autofix, &s.type,
                        &s.len) == 10) {
            v.push_back(std::move(s));
            continue;
        }
        // The record's own payload line, not a rendered text that mentions one.
        const std::string lead = "    payload ";
        if (line.rfind(lead, 0) != 0 || v.empty() || !v.back().payload.empty()) continue;
        std::string hex = line.substr(lead.size());
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            v.back().payload.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return v;
}

// Runs the current case inside `node` on an empty queue; true when this is
// the inside run, which does the posting.
inline bool run_inside(const qelsim::testing::SimCluster& c, int node) {
    if (qelsim::testing::inside_node()) return true;
    EXPECT_EQ(c.set("events.node." + std::to_string(node) + ".clear", "1"), "");
    auto r = qelsim::testing::run_current_test_in_node(c, node);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return false;
}

}  // namespace evtq
