/*
 * Cage event decoders: a drive cage's firmware log entry, forwarded as an
 * event of type EVT_JBOD_JTYPE, rendered as one line of text.
 */
#ifndef JBOD_EVT_H
#define JBOD_EVT_H

#include "evt.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum jb_type {
    JB_UNKNOWN = 0,
    JB_JBOD = 1,
    JB_KBOD = 2,
    JB_LBOD = 3,
    JB_QB8 = 4,
    JB_MBOD = 5,
    JB_EBOD = 6,
    JB_EBOD_SFF = 7,
    JB_EBOD_ILDA = 8,
    JB_LAST = 9
} jb_type_e;

#define JBOD_NUM_EVENTS 62
#define JBOD_ETXT_LEN 12
#define JBOD_PARA_LEN 12
#define JBOD_NUM_LPIDS 4
#define JBOD_NO_PORT 0xFFFC
/* Below this, a cage time counts seconds since the cage booted. */
#define JBOD_BOOT_TIME_LIMIT 0x10000
#define JBOD_TEXT_LEN EVT_TEXT_BUFLEN

/* Cage log event record (112 bytes, wire format). */
typedef struct jdev {
    evt_t jdev_hdr;
    qel_u64 jdev_time;                  /* seconds since the epoch, or since boot */
    qel_i32 jdev_jbodid;                /* cage number */
    qel_u32 jdev_jb_type;               /* jb_type_e */
    qel_u16 jdev_err_code;              /* cage log event id */
    qel_u16 jdev_err_flag;
    qel_u16 jdev_lpid[JBOD_NUM_LPIDS];  /* node bits 7-9, slot bits 3-6, port bits 0-2 */
    qel_u8 jdev_isA;                    /* non-zero: side A of the cage */
    qel_u8 jdev_padding[7];
    char jdev_etxt[JBOD_ETXT_LEN];      /* not terminated when 12 characters long */
    qel_u8 jdev_para[JBOD_PARA_LEN];
} jdev;

/* A decoder writes at most maxlen bytes (terminator included) and returns
 * the length written, or -1 when the text did not fit. */
typedef int (*jbod_evt_fn_t)(jdev* jev, char* buf, int maxlen);

typedef struct jbod_events_fn {
    int eid;
    jbod_evt_fn_t fn; /* null: rendered by jbodevt_undef_to_str */
} jbod_events_fn_t;

extern const jbod_events_fn_t jbod_events_fns[JBOD_NUM_EVENTS];

void jbod_init(void);
int jbodevt_to_str(jdev* jev, char* buf, int maxlen);
/* The full text of an EVT_JBOD_JTYPE event into an 8192-byte buffer. */
void jbodlog2str(evt_t* e, char* buf);
int jbodevt_undef_to_str(jdev* jev, char* buf, int maxlen);
int jbodevt_print_parameters(jdev* jev, char* buf, int maxlen);
/* Checks that entry i of a decoder table holds event id i. */
void jbod_check_events_fns(const jbod_events_fn_t* table, int n);

int jbod_reset_to_str(jdev* jev, char* buf, int maxlen);
int jbod_time_to_str(jdev* jev, char* buf, int maxlen);
int jbod_fan_to_str(jdev* jev, char* buf, int maxlen);
int jbod_ps_to_str(jdev* jev, char* buf, int maxlen);
int jbod_ps_ac_to_str(jdev* jev, char* buf, int maxlen);
int jbod_loop_connector_to_str(jdev* jev, char* buf, int maxlen);
int jbod_split_mode_to_str(jdev* jev, char* buf, int maxlen);
int jbod_dsb_state_to_str(jdev* jev, char* buf, int maxlen);
int jbod_hd_state_to_str(jdev* jev, char* buf, int maxlen);
int jbod_scsi_cmd_to_str(jdev* jev, char* buf, int maxlen);
int jbod_fw_dnload_to_str(jdev* jev, char* buf, int maxlen);
int jbod_inval_cmd_to_str(jdev* jev, char* buf, int maxlen);
int lbod_inval_req_to_str(jdev* jev, char* buf, int maxlen);
int jbod_scsi_cmd_abort_to_str(jdev* jev, char* buf, int maxlen);
int jbod_loop_sync_to_str(jdev* jev, char* buf, int maxlen);
int jbod_lip_detect_to_str(jdev* jev, char* buf, int maxlen);
int jbod_table_start_to_str(jdev* jev, char* buf, int maxlen);
int jbod_table_stop_to_str(jdev* jev, char* buf, int maxlen);
int jbod_eeprom_error_to_str(jdev* jev, char* buf, int maxlen);
int jbod_fault_iso_to_str(jdev* jev, char* buf, int maxlen);
int jbod_poll_alpa_to_str(jdev* jev, char* buf, int maxlen);
int jbod_idle_time_to_str(jdev* jev, char* buf, int maxlen);
int jbod_user_def_to_str(jdev* jev, char* buf, int maxlen);
int jbod_fault_inj_to_str(jdev* jev, char* buf, int maxlen);
int jbod_i2c_error_to_str(jdev* jev, char* buf, int maxlen);
int jbod_lip_to_str(jdev* jev, char* buf, int maxlen);
int jbod_wwn_to_str(jdev* jev, char* buf, int maxlen);
int jbod_state_change_to_str(jdev* jev, char* buf, int maxlen);
int lbod_speed_to_str(jdev* jev, char* buf, int maxlen);
int jbod_panic_to_str(jdev* jev, char* buf, int maxlen);
int jbod_scsi_sense_to_str(jdev* jev, char* buf, int maxlen);
int jbod_init_log_to_str(jdev* jev, char* buf, int maxlen);
int jbod_hd_fcport_ready_to_str(jdev* jev, char* buf, int maxlen);
int lbod_fcal_chg_to_str(jdev* jev, char* buf, int maxlen);
int lbod_sfp_chg_to_str(jdev* jev, char* buf, int maxlen);
int lbod_pmc_err_to_str(jdev* jev, char* buf, int maxlen);
int lbod_inval_cmd_to_str(jdev* jev, char* buf, int maxlen);
int lbod_post_results_to_str(jdev* jev, char* buf, int maxlen);
int lbod_fpga_err_to_str(jdev* jev, char* buf, int maxlen);
int lbod_flash_err_to_str(jdev* jev, char* buf, int maxlen);
int lbod_lm87_to_str(jdev* jev, char* buf, int maxlen);
int lbod_esi_hw_err_to_str(jdev* jev, char* buf, int maxlen);
int lbod_bypass_to_str(jdev* jev, char* buf, int maxlen);
int lbod_loop_act_to_str(jdev* jev, char* buf, int maxlen);
int lbod_loop_err_to_str(jdev* jev, char* buf, int maxlen);
int lbod_sched_err_to_str(jdev* jev, char* buf, int maxlen);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(jdev) == 112, "cage log event record size");
static_assert(offsetof(jdev, jdev_time) == 48);
static_assert(offsetof(jdev, jdev_jbodid) == 56);
static_assert(offsetof(jdev, jdev_jb_type) == 60);
static_assert(offsetof(jdev, jdev_err_code) == 64);
static_assert(offsetof(jdev, jdev_err_flag) == 66);
static_assert(offsetof(jdev, jdev_lpid) == 68);
static_assert(offsetof(jdev, jdev_isA) == 76);
static_assert(offsetof(jdev, jdev_etxt) == 84);
static_assert(offsetof(jdev, jdev_para) == 96);
#endif

#endif
