/*
 * Node memory decode: the interconnect ASIC's register block, the DIMM table
 * of the node's cache memory and the address-to-DIMM lookups.
 *
 * Two ASIC generations exist: the first (Zorn) with 2 DIMMs per segment pair
 * and up to 8 slots, the second (Vantel) with 3 DIMMs per segment pair,
 * 3-way channel interleave and up to 12 slots.
 */
#ifndef ZR_DIMM_H
#define ZR_DIMM_H

#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel hooks of the memory decode. */
#define ZR_HOOK_READ_REGS 11      /* zr_read_regs(zr_reg_t *) */
#define ZR_HOOK_NODE_INFO 51      /* get_cbios_node_info(&series, &revision, &fpga) */
#define ZR_HOOK_SYSTEM_SERIES 52  /* IS_VANTEL(&series) */

#define ZR_REG_BLOCK_SIZE 1024
#define ZR_MAX_DIMMS 12
#define ZR_ZORN_DIMMS 8
#define ZR_DECODE_SEGS 8

/* Memory-decode register block (64 bytes at offset 128). */
typedef struct zr_mm_decode_regs {
    qel_u32 mm_seg0_top;
    qel_u32 mm_seg1_top;
    qel_u32 mm_seg2_top;
    qel_u32 mm_seg3_top;
    qel_u32 mm_seg4_top;
    qel_u32 mm_seg5_top;
    qel_u32 mm_seg6_top;
    qel_u32 mm_seg7_top;
    qel_u32 mm_dec_ctrl[8];
} zr_mm_decode_regs_t;

typedef struct vnt_mm_decode_regs {
    qel_u32 vnt_seg0;
    qel_u32 vnt_seg1;
    qel_u32 vnt_seg2;
    qel_u32 vnt_seg3;
    qel_u32 vnt_seg4;
    qel_u32 vnt_seg5;
    qel_u32 vnt_seg6;
    qel_u32 vnt_seg7;
    qel_u32 vnt_dec_ctrl[8];
} vnt_mm_decode_regs_t;

/* First-generation register block (1024 bytes, little-endian registers). */
typedef struct zr_reg {
    qel_u32 zr_central[16];           /*   0 */
    qel_u32 zr_cmem[16];              /*  64 cluster memory */
    zr_mm_decode_regs_t zr_mm_decode; /* 128 */
    qel_u32 zr_mm_ctrl[16];           /* 192 */
    qel_u32 zr_pci[2][16];            /* 256 */
    qel_u32 zr_reserved[32];          /* 384 */
    qel_u32 zr_link[7][16];           /* 512 */
    qel_u32 zr_pad[16];               /* 960 */
} zr_reg_t;

/* Second-generation register block: three PCI blocks, same decode block. */
typedef struct vnt_reg {
    qel_u32 vnt_central[16];            /*   0 */
    qel_u32 vnt_cmem[16];               /*  64 */
    vnt_mm_decode_regs_t vnt_mm_decode; /* 128 */
    qel_u32 vnt_mm_ctrl[16];            /* 192 */
    qel_u32 vnt_pci[3][16];             /* 256 */
    qel_u32 vnt_reserved[16];           /* 448 */
    qel_u32 vnt_link[7][16];            /* 512 */
    qel_u32 vnt_pad[16];                /* 960 */
} vnt_reg_t;

/* One DIMM of the node's cache memory. */
typedef struct zr_dimm_info {
    qel_u32 dimm_size;  /* MiB per DIMM; 0 = empty */
    qel_u64 dimm_base;  /* first cache-memory address */
    qel_u64 dimm_bound; /* first address after the range */
} zr_dimm_info_t;

extern zr_dimm_info_t zr_dimm[ZR_MAX_DIMMS];
extern int zr_dimm_init;
extern qel_u32 dimm_mask;
extern const int zr_mbank_dc_std[16];
extern const int zr_mbank_dc_qx4[16];
extern const int* zr_mbank_dc;

/* Kernel-hook wrappers. */
int zr_read_regs(zr_reg_t* regs);
int get_cbios_node_info(unsigned* brdsrs, unsigned* brdsrsrev, unsigned* brdfpga);
/* The system series number as the kernel module reports it. */
int zr_system_series(void);
/* 1 when the node has the second-generation ASIC (asks the kernel module). */
int IS_VANTEL(void);

void zorn_init_dimm_decode(void);
void zorn_init_dimm_mask(void);
const zr_dimm_info_t* zorn_dimm_info(int dimm);
int zorn_seg2dimm(int seg);
int zorn_cmpa2dimm(qel_u64 cm_addr, qel_u32 reg_status);
/* Channel of a second-generation address: 128-byte lines over 3 channels. */
int vnt_cmpa2chnl(qel_u64 cm_addr);

/* Register dumps. */
void zr_print_regs(const zr_reg_t* regs);
void zr_print_mm_decode(const zr_reg_t* regs);
void zr_print_mm_ctrl(const zr_reg_t* regs);
void zr_print_pci_regs(const zr_reg_t* regs, int pci);
void zr_print_link_regs(const zr_reg_t* regs, int link);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(zr_reg_t) == ZR_REG_BLOCK_SIZE);
static_assert(sizeof(vnt_reg_t) == ZR_REG_BLOCK_SIZE);
static_assert(offsetof(zr_reg_t, zr_cmem) == 64);
static_assert(offsetof(zr_reg_t, zr_mm_decode) == 128);
static_assert(offsetof(zr_reg_t, zr_mm_ctrl) == 192);
static_assert(offsetof(zr_reg_t, zr_pci) == 256);
static_assert(offsetof(zr_reg_t, zr_reserved) == 384);
static_assert(offsetof(zr_reg_t, zr_link) == 512);
static_assert(offsetof(zr_reg_t, zr_pad) == 960);
static_assert(offsetof(vnt_reg_t, vnt_mm_decode) == 128);
static_assert(offsetof(vnt_reg_t, vnt_pci) == 256);
static_assert(offsetof(vnt_reg_t, vnt_link) == 512);
static_assert(offsetof(zr_mm_decode_regs_t, mm_seg7_top) == 28);
static_assert(sizeof(zr_dimm_info_t) == 24);
static_assert(sizeof(zr_dimm) == 288);
#endif

#endif
