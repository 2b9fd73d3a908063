/* Request and reply records of the management calls the update tools issue:
 * node shutdown, preserved data, and the show calls of the rolling-upgrade
 * inventory. Offsets are from the start of the call record; every record is
 * packed and little-endian, as it travels. */
#ifndef QEL_MCALL_RECORDS_H
#define QEL_MCALL_RECORDS_H

#include "mcall.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* Shutdown kinds of MC_NODESHUTDOWN. */
enum cl_sys_shutdown_type {
    /* The kinds are single bits, 1 to 16, so a value names one kind without overlapping another. */
    CL_SYS_HALT = 1,
    CL_SYS_REBOOT = 2,
    CL_SYS_POWERFAIL = 4,
    CL_SYS_UPGRADE = 8,
    CL_SYS_WIPE = 16
};

/* Shares the ndid field with real node numbers, so 255 cannot be used as the number of a node. */
#define NODESHUTDOWN_ALL_NODES 255

/* MC_NODESHUTDOWN, 1172 bytes. */
typedef struct nodedown {
    /* The header comes first in the call records here, so the address of a record is also the
       address of its mcall_t. That is what allows a typed record to be passed on as a general
       call. */
    mcall_t hdr;
    qel_u32 ndid;              /* node, or 255 for the whole system */
    qel_u32 type;
    qel_u32 toc_ver;           /* target TOC version, 0 = keep */
    qel_u32 is_update;
    qel_u32 nd_switch_root;
    qel_u32 ignore_task_checks;
} nodedown_t;

/* MCLD_PSHOW, 1152 bytes; the preserved-data entries follow. */
typedef struct pshow_ld {
    mcall_t hdr;
    qel_u32 pshow_ld_count;
} pshow_ld_t;

/* ---- Disks (MCPD_SHOW) ---------------------------------------------------- */

#define PDS_VALID 1
/* Fits the unsigned 16-bit port ids as 65532. Copied into a signed 16-bit variable it would become
   -4 and no longer compare equal. */
#define LPID_NONE 0xFFFC

typedef struct pscmd_spec {
    qel_i32 ps_id;
    qel_u8 ps_nodemap;
    qel_u8 ps_pad0;
    /* The explicit pad byte before it puts this field at 1154 in the whole record. With packing
       on, the compiler adds no gaps, so each one has to be written as a member. */
    qel_u16 ps_slotmap;
    qel_u8 ps_portmap;
    qel_u8 ps_pad1[3];
    qel_u32 ps_jbod;
    qel_u32 ps_sled;
    qel_u32 ps_diskpos;
    qel_u64 ps_wwn;
    qel_u64 ps_wwn_re;
    qel_u32 ps_state;
    qel_u32 ps_pool;
    qel_u8 ps_reserved[16];
} pscmd_spec_t;

/* 1220 bytes; disk_t records follow. */
typedef struct pdscmd {
    mcall_t hdr;
    pscmd_spec_t pscmd_spec;
    /* The 64-byte filter ends at 1148 + 64 = 1212, where this count begins. */
    qel_u32 pscmd_count;
    qel_u32 pscmd_filter_size;
} pdscmd_t;

typedef struct port {
    qel_u16 p_lpid;
    qel_u8 p_order;
    qel_u8 p_rest[277];
} port_t;

typedef struct jbod_pos {
    qel_u32 jp_jbid;
    qel_u8 jp_jside;
    qel_u8 jp_sled;
} jbod_pos_t;

/* 11895 bytes. */
typedef struct disk {
    /* The pad arrays hold the named fields at their offsets. When a field is carved out of a pad,
       the pad has to shrink by the same number of bytes so that the total stays 11895. That odd
       size means successive records alternate between odd and even offsets. */
    qel_u8 d_pad0[32];
    qel_u64 d_wwn;
    qel_u8 d_pad1[20];
    qel_u32 d_id;
    qel_u8 d_pad2[568];
    /* Entry 1, port B, starts at 632 + 280 = 912 within the disk. */
    port_t d_ports[4];          /* A is entry 0, B entry 1 */
    qel_u8 d_pad3[8984];
    jbod_pos_t d_jlst;
    qel_u8 d_pad4[152];
    /* The bit number equals the index in d_ports: the value 2 has the bit of port B alone, and 3
       has both. */
    qel_u8 d_disable_path;      /* bit 0: port A, bit 1: port B */
    qel_u8 d_pad5[132];
    qel_u32 d_state;
    qel_u8 d_pad6[864];
} disk_t;

/* ---- iSCSI ports (MCISCSI_SHOWPORT) ---------------------------------------- */

#define ISCSI_NAME_LEN 224

typedef struct iscsi_port_settings {
    qel_u16 nsp;
    qel_u16 tpgt;
    qel_u32 ip_addr;
    qel_u32 netmask;
    qel_u32 gateway_addr;
    qel_u16 tcp_port;
    qel_u8 ips_pad0[2];
    qel_u32 mtu;
    qel_u16 dhcp;
    qel_u8 ips_pad1[2];
    qel_u32 isns_primary_addr;
    qel_u8 ips_pad2[4];
    qel_u16 isns_port;
    qel_u8 ips_pad3[24];
    /* iSCSI names have at most 223 bytes, so 224 leaves room for the terminator. The preceding
       fields put the name at offset 62 here and at 70 within iscsi_portinfo_t. */
    char iscsi_name[ISCSI_NAME_LEN];
    qel_u8 ips_pad4[118];
} iscsi_port_settings_t;

/* 1144 bytes. */
typedef struct iscsi_portinfo {
    qel_u8 ipi_pad0[8];
    iscsi_port_settings_t port_settings;
    qel_u8 ipi_pad1[732];
} iscsi_portinfo_t;

/* 1164 bytes; iscsi_portinfo_t records follow. */
typedef struct mciscsi_showport {
    mcall_t hdr;
    qel_u16 nsp;
    qel_u16 tpgt;
    qel_u8 pad0[8];
    /* Counts the records from offset 1164 on. The ip_addr of the second one lies at 1164 + 1144 +
       8 + 4 = 2320. */
    qel_u32 port_count;
} mciscsi_showport_t;

/* ---- Host personas (MCHO_SHOWPERS) ------------------------------------------ */

/* 48 bytes. */
typedef struct host_persona_entry {
    qel_i32 hpe_num;
    char hpe_name[32];
    qel_u8 hpe_valid;
    qel_u8 hpe_pad[3];
    qel_u32 hpe_capabilities;
    qel_u32 hpe_feature;
} host_persona_entry_t;

/* 1153 bytes; host_persona_entry records follow. */
typedef struct showpersona {
    mcall_t hdr;
    /* This single byte pushes the count to the odd offset 1149; without packing it would sit at
       1152. Read such fields through the structure, since a plain qel_u32 pointer to them would be
       misaligned. */
    qel_u8 showpersona_filter;
    qel_u32 showpersona_count;
} showpersona_t;

/* ---- Exports (MCVL_SHOW) ------------------------------------------------------ */

#define PORT_TYPE_ISCSI 2

/* 2056 bytes. */
struct vluninfo {
    char vli_vname[32];
    qel_u8 vli_pad0[4];
    char vli_hname[32];
    qel_u8 vli_pad1[40];
    /* Tells how to identify the host: iSCSI hosts go by vli_hiscsi_name, while a WWN belongs to
       hosts on other transports such as Fibre Channel. Both fields take up space whatever the
       type. */
    qel_i32 vli_hporttype;
    qel_u64 vli_hwwn;
    qel_u8 vli_pad2[8];
    char vli_hiscsi_name[ISCSI_NAME_LEN];
    qel_u8 vli_pad3[18];
    qel_u16 vli_lpid;
    qel_u8 vli_pad4[732];
    qel_u32 vli_lun;
    qel_u8 vli_pad5[948];
};

/* 2858 bytes; filter data, then vluninfo_t records follow. */
struct showvlun {
    mcall_t hdr;
    qel_u8 pad0[64];
    qel_u32 showvlun_lun;
    qel_u8 pad1[2];
    qel_u8 showvlun_nmap;
    qel_u16 showvlun_smap;
    qel_u8 showvlun_pmap;
    qel_u8 pad2[4];
    qel_u32 showvlun_active;
    qel_u8 pad3[1612];
    qel_u32 showvlun_chunking_count;
    qel_u32 showvlun_cursor_id;
    /* Filter data lies between the fixed part and the first record, so the list begins at 2858
       only when there is none. */
    qel_u32 showvlun_filter_size;
    qel_u32 showvlun_count;
};

/* ---- Volumes (MCVV_SHOW) -------------------------------------------------------- */

/* 4104 bytes. */
struct vvol {
    qel_u8 v_pad0[416];
    /* With no filter data, the WWN of the first volume is at 2829 + 416 = 3245 in the reply and
       that of the second at 3245 + 4104 = 7349. */
    qel_u64 v_wwn;
    qel_u8 v_pad1[3680];
};

/* 2829 bytes; filter data, then vvol_t records follow. */
struct showvv {
    mcall_t hdr;
    qel_u8 pad0;
    char showvv_name[32];
    qel_u8 pad1[1640];
    qel_u32 showvv_filter_size;
    qel_u32 showvv_count;
};

/* Logical disks: only the list shape is used here. */
struct ldsk {
    /* An opaque block that gives list arithmetic the right stride of 560 bytes. */
    qel_u8 ld_bytes[LDSK_SIZE];
};
struct showld {
    mcall_t hdr;
    qel_u8 pad0[1652];
    qel_u32 showld_filter_size;
    qel_u32 showld_count;
};

/* ---- Hosts (MCHO_SHOW) ------------------------------------------------------------ */

typedef struct chap_info {
    qel_u8 ci_pad0[8];
    qel_u32 host_id;
    char host_name[32];
    char chap_name[ISCSI_NAME_LEN];
    /* 17 bytes hold 16 characters and a terminator. The odd length puts target_chap_name at 285,
       and the two secrets together make the 2 pad bytes before chap_flags necessary to reach 528. */
    char chap_secret[17];
    char target_chap_name[ISCSI_NAME_LEN];
    char target_chap_secret[17];
    qel_u8 ci_pad1[2];
    qel_u32 chap_flags;
} chap_info_t;

/* 392 bytes. */
typedef struct hostpath {
    qel_u16 hpath_lpid;
    qel_u8 hp_pad0[30];
    char hpath_iscsi_name[ISCSI_NAME_LEN];
    qel_u32 hpath_ip_addr;
    qel_u8 hp_pad1[132];
} hostpath_t;

/* 1076 bytes; hinfo_pathcnt hostpath_t records follow. */
typedef struct hostinfo {
    qel_u8 hi_pad0[88];
    qel_u32 hinfo_host_persona;
    qel_u32 hinfo_host_caps;
    qel_u8 hi_pad1[32];
    chap_info_t hinfo_chap;
    qel_u8 hi_pad2[412];
    /* Needed to find the next host, because the paths stand between hosts. With 3 paths the next
       one starts 1076 + 3 * 392 = 2252 bytes after this one, so a host list cannot be indexed like
       an array of hostinfo_t. */
    qel_u32 hinfo_pathcnt;
} hostinfo_t;

/* 1420 bytes; hostinfo records follow. */
typedef struct showhost {
    mcall_t hdr;
    char showhost_name[32];
    qel_u64 showhost_wwn;
    char showhost_iscsi_name[ISCSI_NAME_LEN];
    qel_u32 showhost_filter_size;
    /* Counts hosts and not paths, so the length of the reply cannot be derived from this number
       alone. */
    qel_u32 showhost_count;
} showhost_t;

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
/* Stringizes the type and field so that a failed check names the member that moved. The field may
   be a nested one, as in d_jlst.jp_jside, where 10736 + 4 = 10740. */
#define QEL_AT(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)
static_assert(sizeof(nodedown_t) == 1172);
QEL_AT(nodedown_t, ndid, 1148);
QEL_AT(nodedown_t, ignore_task_checks, 1168);
static_assert(sizeof(pshow_ld_t) == 1152);
static_assert(sizeof(pdscmd_t) == 1220);
QEL_AT(pdscmd_t, pscmd_spec, 1148);
QEL_AT(pdscmd_t, pscmd_spec.ps_nodemap, 1152);
QEL_AT(pdscmd_t, pscmd_spec.ps_slotmap, 1154);
QEL_AT(pdscmd_t, pscmd_spec.ps_portmap, 1156);
QEL_AT(pdscmd_t, pscmd_spec.ps_jbod, 1160);
QEL_AT(pdscmd_t, pscmd_spec.ps_sled, 1164);
QEL_AT(pdscmd_t, pscmd_spec.ps_diskpos, 1168);
QEL_AT(pdscmd_t, pscmd_spec.ps_wwn, 1172);
QEL_AT(pdscmd_t, pscmd_spec.ps_wwn_re, 1180);
QEL_AT(pdscmd_t, pscmd_spec.ps_state, 1188);
QEL_AT(pdscmd_t, pscmd_spec.ps_pool, 1192);
QEL_AT(pdscmd_t, pscmd_count, 1212);
static_assert(sizeof(port_t) == 280);
static_assert(sizeof(disk_t) == 11895);
QEL_AT(disk_t, d_wwn, 32);
QEL_AT(disk_t, d_id, 60);
QEL_AT(disk_t, d_ports, 632);
QEL_AT(disk_t, d_jlst, 10736);
QEL_AT(disk_t, d_jlst.jp_jside, 10740);
QEL_AT(disk_t, d_jlst.jp_sled, 10741);
QEL_AT(disk_t, d_disable_path, 10894);
QEL_AT(disk_t, d_state, 11027);
static_assert(sizeof(iscsi_port_settings_t) == 404);
QEL_AT(iscsi_port_settings_t, ip_addr, 4);
QEL_AT(iscsi_port_settings_t, gateway_addr, 12);
QEL_AT(iscsi_port_settings_t, tcp_port, 16);
QEL_AT(iscsi_port_settings_t, mtu, 20);
QEL_AT(iscsi_port_settings_t, dhcp, 24);
QEL_AT(iscsi_port_settings_t, isns_primary_addr, 28);
QEL_AT(iscsi_port_settings_t, isns_port, 36);
QEL_AT(iscsi_port_settings_t, iscsi_name, 62);
static_assert(sizeof(iscsi_portinfo_t) == 1144);
QEL_AT(iscsi_portinfo_t, port_settings, 8);
static_assert(sizeof(mciscsi_showport_t) == 1164);
QEL_AT(mciscsi_showport_t, tpgt, 1150);
QEL_AT(mciscsi_showport_t, port_count, 1160);
static_assert(sizeof(host_persona_entry_t) == 48);
QEL_AT(host_persona_entry_t, hpe_valid, 36);
QEL_AT(host_persona_entry_t, hpe_capabilities, 40);
QEL_AT(host_persona_entry_t, hpe_feature, 44);
static_assert(sizeof(showpersona_t) == 1153);
QEL_AT(showpersona_t, showpersona_count, 1149);
/* Ties the structure to the number in mcall.h that stands in for its size while the type is
   incomplete. */
static_assert(sizeof(vluninfo_t) == VLUNINFO_SIZE);
QEL_AT(vluninfo_t, vli_hname, 36);
QEL_AT(vluninfo_t, vli_hporttype, 108);
QEL_AT(vluninfo_t, vli_hwwn, 112);
QEL_AT(vluninfo_t, vli_hiscsi_name, 128);
QEL_AT(vluninfo_t, vli_lpid, 370);
QEL_AT(vluninfo_t, vli_lun, 1104);
static_assert(sizeof(showvlun_t) == SHOWVLUN_FIXED_SIZE);
QEL_AT(showvlun_t, showvlun_lun, 1212);
QEL_AT(showvlun_t, showvlun_nmap, 1218);
QEL_AT(showvlun_t, showvlun_smap, 1219);
QEL_AT(showvlun_t, showvlun_pmap, 1221);
QEL_AT(showvlun_t, showvlun_active, 1226);
QEL_AT(showvlun_t, showvlun_chunking_count, 2842);
QEL_AT(showvlun_t, showvlun_cursor_id, 2846);
QEL_AT(showvlun_t, showvlun_count, 2854);
static_assert(sizeof(vvol_t) == VVOL_SIZE);
QEL_AT(vvol_t, v_wwn, 416);
static_assert(sizeof(showvv_t) == SHOWVV_FIXED_SIZE);
QEL_AT(showvv_t, showvv_name, 1149);
QEL_AT(showvv_t, showvv_count, 2825);
static_assert(sizeof(ldsk_t) == LDSK_SIZE);
static_assert(sizeof(showld_t) == SHOWLD_FIXED_SIZE);
QEL_AT(chap_info_t, host_id, 8);
QEL_AT(chap_info_t, host_name, 12);
QEL_AT(chap_info_t, chap_name, 44);
QEL_AT(chap_info_t, chap_secret, 268);
QEL_AT(chap_info_t, target_chap_name, 285);
QEL_AT(chap_info_t, target_chap_secret, 509);
QEL_AT(chap_info_t, chap_flags, 528);
static_assert(sizeof(hostpath_t) == 392);
QEL_AT(hostpath_t, hpath_iscsi_name, 32);
QEL_AT(hostpath_t, hpath_ip_addr, 256);
static_assert(sizeof(hostinfo_t) == 1076);
QEL_AT(hostinfo_t, hinfo_host_persona, 88);
QEL_AT(hostinfo_t, hinfo_host_caps, 92);
QEL_AT(hostinfo_t, hinfo_chap, 128);
QEL_AT(hostinfo_t, hinfo_pathcnt, 1072);
static_assert(sizeof(showhost_t) == 1420);
QEL_AT(showhost_t, showhost_wwn, 1180);
QEL_AT(showhost_t, showhost_iscsi_name, 1188);
QEL_AT(showhost_t, showhost_count, 1416);
#undef QEL_AT
#endif

#endif
