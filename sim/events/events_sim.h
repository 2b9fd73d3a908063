// The event queue of each simulated storage kernel module.
//
// EMCMD_POST and EMCMD_POST_BATCHED store the posted records as the module
// would: each gets the next event number of its node, the node, the queue's
// incarnation and the time of arrival. Every record is checked before it is
// stored (48 to 768 bytes and inside the request, type 1 to 519, severity 0
// to 6, ordering 0 to 5); the first bad record of a batch ends the batch and
// its status is the answer. The device status of an answered request is
// TE_PASS; the queue's own answer is the request's `err` (EM_*).
// A node keeps its newest 65536 records.
//
// `qelsim set` keys (every node, or only node N with the "node.N." form):
//   events.[node.N.]fail=CODE[:COUNT]   answer the next COUNT posts (every post
//       when COUNT is left out) with CODE (EM_BUSY, ... or a number) without
//       storing them; "off" accepts posts again
//   events.[node.N.]clear=1             forget the stored records
//   events.[node.N.]generate=TYPE[:COUNT]  post COUNT (1 when left out) text
//       records of TYPE on the node, as if a program there had posted them
//   events.[node.N.]readfail=STATUS[:COUNT] fail the next COUNT (every, when
//       left out) EMCMD_NEXTEVT requests for the node with device status
//       STATUS (e.g. 37, node down); "off" serves them again
//
// Consumers: each consumer identity has, per node, a cursor (the next event
// number it is given), the acknowledged numbers above its floor (everything
// below the floor is acknowledged) and the pid of its process. A new
// consumer starts at the oldest record the node keeps. EMCMD_NEXTEVT hands
// out the record at the cursor, or blocks up to num_ticks ticks of 10 ms and
// answers EM_NO_MORE_EVENTS; it fails with ZR_NODE_DOWN once the node leaves
// or comes back as a new incarnation, or when the caller is gone.
// EMCMD_ACKEVT acknowledges delivered, unacknowledged numbers (anything else
// is EM_INVAL and changes nothing); EMCMD_RSTEVT puts the cursor back on the
// floor, so every unacknowledged record is delivered again.
// `qelsim show consumers` lists each consumer per node with its delivered
// and pending (delivered, not acknowledged) counts.
//
// `qelsim show events [N]` lists every node's (or node N's) records: the
// header fields, the payload in hexadecimal and the event library's full
// text of the record.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "sim/core/cluster.h"

namespace qelsim {

struct EventConsumer {
    std::uint32_t floor = 0;        // every number below it is acknowledged
    std::uint32_t cursor = 0;       // next number to deliver
    std::set<std::uint32_t> acked;  // acknowledged numbers from the floor up
    long long delivered = 0;
    int pid = 0;
};

struct EventQueueNode {
    std::deque<std::vector<std::uint8_t>> events;  // whole records, oldest first
    std::uint32_t next_id = 1;
    std::int64_t incarnation = 1;
    std::int32_t fail_code = 0;
    long fail_count = 0;  // posts still to refuse; -1: every post
    std::int32_t read_fail_status = 0;
    long read_fail_count = 0;                // pull requests still to fail; -1: every one
    std::map<int, EventConsumer> consumers;  // by consumer identity
};

// Consumer requests (the non-blocking part; the result is what the ioctl
// returns). events_next answers EM_NO_MORE_EVENTS when nothing is there.
int events_next(EventQueueNode &q, std::vector<std::uint8_t> &buf);
int events_ack(EventQueueNode &q, int node, std::vector<std::uint8_t> &buf);
int events_reset(EventQueueNode &q, std::vector<std::uint8_t> &buf);
// Delivered and not acknowledged.
long long events_pending(const EventQueueNode &q, const EventConsumer &c);
void consumers_show(const EventQueueNode &q, int node, std::ostream &out);

constexpr std::size_t kEventQueueKeep = 65536;

// Answers one EMCMD_POST or EMCMD_POST_BATCHED request for `node` in place;
// the result is what the ioctl returns (0, or -errno). `now` is the arrival
// time (seconds in the upper 32 bits, microseconds in the lower).
int events_answer(EventQueueNode &q, int node, std::uint32_t cmd, std::vector<std::uint8_t> &buf, std::uint64_t now);

// Applies one `qelsim set` key (without the "events." prefix); "" or an error text.
std::string events_set(std::vector<EventQueueNode> &nodes, const std::string &key, const std::string &value);

// Lists the records of `q` (node `node`), each with its header fields, its
// payload in hexadecimal and its text.
void events_show(const EventQueueNode &q, int node, std::ostream &out);

// Registers the commands, the "events." settings and the "events" section.
void events_init(Cluster &c);

}  // namespace qelsim
