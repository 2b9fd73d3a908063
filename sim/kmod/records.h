// Payload layouts of the requests the simulated module answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel_ioctl.h"

namespace qelsim {

#pragma pack(push, 4)
// The fields fill 112 bytes without gaps: 8 up to cs_state, two arrays of 32, one of 16, the
// 8-byte time and four 4-byte words. Packing to 4 lowers the alignment, not the offsets.
struct ClusterState {  // cstate_t
  std::uint8_t cs_mynode;
  std::uint8_t cs_master;
  std::uint16_t cs_online;
  std::uint32_t cs_state;
  std::uint32_t cs_node_incns[8];
  std::uint32_t cs_node_recn[8];
  std::uint16_t cs_recn_mask[8];
  std::uint64_t cs_start_time;
  std::uint32_t cs_cp_type;
  std::uint32_t cs_upgr_state;
  std::uint32_t cs_upgr_group;
  std::uint32_t cs_padding;
};
#pragma pack(pop)
static_assert(sizeof(ClusterState) == 112);
// 680 counts from the start of the request, 592 is the header before this struct; the difference,
// 88, is 8 + 32 + 32 + 16.
static_assert(offsetof(ClusterState, cs_start_time) == 680 - 592);

struct CinfoReq {
  iohdr_t hdr;
  ClusterState cs;
};
static_assert(sizeof(CinfoReq) == 704);

// Two states follow the header: cc_cur at 592 and cc_old at 592 + 112 = 704.
struct CichangeReq {  // cichange_t
  iohdr_t hdr;
  ClusterState cc_cur;
  ClusterState cc_old;
};
static_assert(sizeof(CichangeReq) == 816);
static_assert(offsetof(CichangeReq, cc_old) == 704);

// 592 + 4 puts the flags at 596; 32 bytes of flags and the last word end at 632.
struct QueryLogReq {
  iohdr_t hdr;
  std::uint32_t ql_nodes;
  std::int32_t ql_taglog_flags[8];
  std::int32_t ql_pdata_rests;
};
static_assert(sizeof(QueryLogReq) == 632);
static_assert(offsetof(QueryLogReq, ql_taglog_flags) == 596);

struct DcEntry {
  char cdi_name[8];
  std::uint64_t cdi_min_exec;
  std::uint64_t cdi_max_exec;
  std::int32_t cdi_running;
  std::uint32_t cdi_padding;
};
static_assert(sizeof(DcEntry) == 32);

// The table has a fixed 64 entries, so the request keeps its size whatever cd_count says: 616 + 64
// * 32 = 2664.
struct DcinfoReq {
  iohdr_t hdr;
  std::uint8_t cd_my_node;
  std::uint8_t cd_master_node;
  std::uint8_t cd_pad[2];
  std::int32_t cd_count;
  std::uint32_t cd_usec_ticks;
  std::int32_t cd_up_start;
  std::uint16_t cd_outer_mask;
  std::uint16_t cd_inner_mask;
  std::int32_t cd_fail;
  DcEntry cd_ar[64];
};
static_assert(sizeof(DcinfoReq) == 2664);
static_assert(offsetof(DcinfoReq, cd_outer_mask) == 608);
static_assert(offsetof(DcinfoReq, cd_ar) == 616);

#pragma pack(push, 4)
// Four words after the header put no_port_params at 592 + 16 = 608; its 8 bytes and no_rest's 24
// end at 640.
struct NodeopReq {
  iohdr_t hdr;
  std::uint32_t no_opcode;
  std::uint32_t no_slot;
  std::uint32_t no_port;
  std::uint32_t no_padding;
  std::uint64_t no_port_params;
  std::uint8_t no_rest[24];
};
#pragma pack(pop)
static_assert(sizeof(NodeopReq) == 640);
static_assert(offsetof(NodeopReq, no_port_params) == 608);

struct VarInfoReq {  // qel_var_info_t
  iohdr_t hdr;
  std::int32_t num_log_files;
  std::int32_t admck_after_pfrec;
};
static_assert(sizeof(VarInfoReq) == 600);

constexpr std::uint32_t kNodeopGetPortParams = 6;

}  // namespace qelsim
