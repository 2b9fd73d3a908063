/* Control-device requests about cluster membership and port parameters:
 * SCCMD_GETCINFO, SCCMD_QUERY_LOG, SCCMD_GETDCINFO and SCCMD_NODEOP. Offsets
 * are from the start of the request buffer. */
#ifndef QEL_SC_CLUSTER_H
#define QEL_SC_CLUSTER_H

#include "qel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/* Cluster state (112 bytes). */
typedef struct ci_cstate {
    qel_u8 cs_mynode;
    qel_u8 cs_master;
    /* Two bytes here after the two single-byte node fields bring cs_state to offset 596 with no
       hidden padding. */
    qel_u16 cs_online;
    qel_u32 cs_state;
    qel_u32 cs_node_incns[8];
    qel_u32 cs_node_recn[8];
    /* Eight 16-bit entries take 16 bytes, 664 to 679, so the 64-bit start time that follows still
       lands on a multiple of 8. */
    qel_u16 cs_recn_mask[8];
    usec_time_t cs_start_time;
    qel_u32 cs_cp_type;
    qel_u32 cs_upgr_state;
    qel_u32 cs_upgr_group;
    qel_u32 cs_padding;
} ci_cstate_t;

/* SCCMD_GETCINFO, 704 bytes. */
typedef struct cinfo {
    iohdr_t hdr;
    ci_cstate_t ci_cstate;
} cinfo_t;

/* SCCMD_QUERY_LOG, 632 bytes. */
typedef struct sccmd_query_log {
    iohdr_t hdr;
    qel_u32 ql_nodes;
    qel_i32 ql_taglog_flags[8];
    qel_i32 ql_pdata_rests;
} sccmd_query_log_t;

/* Elements of cd_ar lie 32 bytes apart, so entry i starts at 616 + 32 * i; entry 2, for example,
   is at 680. The trailing padding rounds the entry up to a multiple of 8. */
typedef struct cd_info_entry {
    char cdi_name[8];
    qel_u64 cdi_min_exec;
    qel_u64 cdi_max_exec;
    qel_i32 cdi_running;
    qel_u32 cdi_padding;
} cd_info_entry_t;

/* SCCMD_GETDCINFO, 2664 bytes. */
typedef struct cd_info {
    iohdr_t hdr;
    qel_u8 cd_my_node;
    qel_u8 cd_master_node;
    qel_u8 cd_pad[2];
    /* The array below has 64 slots whatever this signed field holds, so check it against 0 and 64
       before using it as a loop bound. */
    qel_i32 cd_count;
    qel_u32 cd_usec_ticks;
    qel_i32 cd_up_start;
    qel_u16 cd_outer_mask;
    qel_u16 cd_inner_mask;
    qel_i32 cd_fail;
    /* Stored inline, so the request has its full size however many slots are used: 616 + 64 * 32 =
       2664. */
    cd_info_entry_t cd_ar[64];
} cd_info_t;

#define IOCTL_GET_PORT_PARAMS 6

/* SCCMD_NODEOP, 640 bytes. */
typedef struct nodeop {
    iohdr_t hdr;
    qel_u32 no_opcode;
    qel_u32 no_slot;
    qel_u32 no_port;
    /* Needed under pack(4): without it the 64-bit field after it would start at 604 instead of
       608. */
    qel_u32 no_padding;
    qel_u64 no_port_params;
    qel_u8 no_rest[24];
} nodeop_t;

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
/* These checks pin the request layout at build time, but only in C++ units; C units compile
   without them. Each offset includes the 592-byte iohdr_t, so a change in that type breaks them
   too. */
static_assert(sizeof(cinfo_t) == 704);
static_assert(offsetof(cinfo_t, ci_cstate.cs_master) == 593);
static_assert(offsetof(cinfo_t, ci_cstate.cs_online) == 594);
static_assert(offsetof(cinfo_t, ci_cstate.cs_state) == 596);
static_assert(offsetof(cinfo_t, ci_cstate.cs_node_incns) == 600);
static_assert(offsetof(cinfo_t, ci_cstate.cs_node_recn) == 632);
static_assert(offsetof(cinfo_t, ci_cstate.cs_recn_mask) == 664);
static_assert(offsetof(cinfo_t, ci_cstate.cs_start_time) == 680);
static_assert(offsetof(cinfo_t, ci_cstate.cs_cp_type) == 688);
static_assert(offsetof(cinfo_t, ci_cstate.cs_upgr_group) == 696);
static_assert(offsetof(cinfo_t, ci_cstate.cs_padding) == 700);
static_assert(sizeof(sccmd_query_log_t) == 632);
static_assert(offsetof(sccmd_query_log_t, ql_nodes) == 592);
static_assert(offsetof(sccmd_query_log_t, ql_taglog_flags) == 596);
static_assert(offsetof(sccmd_query_log_t, ql_pdata_rests) == 628);
static_assert(sizeof(cd_info_entry_t) == 32);
static_assert(sizeof(cd_info_t) == 2664);
static_assert(offsetof(cd_info_t, cd_count) == 596);
static_assert(offsetof(cd_info_t, cd_usec_ticks) == 600);
static_assert(offsetof(cd_info_t, cd_up_start) == 604);
static_assert(offsetof(cd_info_t, cd_outer_mask) == 608);
static_assert(offsetof(cd_info_t, cd_inner_mask) == 610);
static_assert(offsetof(cd_info_t, cd_fail) == 612);
static_assert(offsetof(cd_info_t, cd_ar) == 616);
static_assert(sizeof(nodeop_t) == 640);
static_assert(offsetof(nodeop_t, no_opcode) == 592);
static_assert(offsetof(nodeop_t, no_slot) == 596);
static_assert(offsetof(nodeop_t, no_port) == 600);
static_assert(offsetof(nodeop_t, no_padding) == 604);
static_assert(offsetof(nodeop_t, no_port_params) == 608);
#endif

#endif
