/* Port firmware: the copy of a port controller's firmware image kept in
 * host memory, read from the controller with a firmware upload request
 * over the doorbell hand-shake. */
#include "host258.h"
#include "kpatch.h"
#include "mirror_io.h"
#include "qel_osdep_print.h"
#include "qel_osdep_util.h"

#define UPLOAD_NO_MEMORY (-1)
#define UPLOAD_FAILED (-14)
/* Simple 64-bit element, last of the list, towards the host. */
#define SGE_FLAGS_UPLOAD 0xD3u
#define HANDSHAKE_WAIT 65

#define MPT_DEBUG(...)                            \
    do {                                          \
        if (dbg_cd & 0x1) qel_print(__VA_ARGS__); \
    } while (0)

int QEL_PATCHED(do_upload)(mpt_port_t *port, int sleep_flag) {
    mpi_fw_upload_req_t req;
    mpi_fw_upload_reply_t reply;
    qel_u32 size = port->mp_fw_image_size;
    dma_addr_t bus = 0;
    void *image;
    int rc;

    if (size == 0 || port->mp_cached_fw) return 0;
    /* Callers may hold locks: the buffer is taken without sleeping. */
    image = dma_alloc_coherent(&port->mp_pcidev->dev, size, &bus, GFP_ATOMIC);
    if (!image) return UPLOAD_NO_MEMORY;
    port->mp_cached_fw = image;
    port->mp_cached_fw_dma = bus;
    MPT_DEBUG("Port %s FW Image at 0x%p[0x%x], sz=%d bytes\n", port->mp_name, image, (unsigned int)bus, (int)size);

    qel_set_memory(&req, 0, sizeof req);
    req.ImageType = 0;
    req.Function = MPI_FUNCTION_FW_UPLOAD;
    req.MsgContext = 0;
    req.TceDetailsLength = 12;
    req.TceImageOffset = 0;
    req.TceImageSize = size;
    req.SgeFlagsLength = (SGE_FLAGS_UPLOAD << 24) | (size & 0xFFFFFFu);
    req.SgeAddressLow = (qel_u32)bus;
    req.SgeAddressHigh = (qel_u32)(bus >> 32);
    qel_set_memory(&reply, 0, sizeof reply);
    MPT_DEBUG("Port %s Sending FW Upload (req @ 0x%p)\n", port->mp_name, (void *)&req);

    if (handshake_req_reply_wait(port, (int)sizeof req, &req, (int)sizeof reply, &reply, HANDSHAKE_WAIT, sleep_flag) !=
        0) {
        rc = UPLOAD_FAILED;
    } else if (reply.IOCStatus == 0) {
        rc = reply.ActualImageSize == size ? 0 : UPLOAD_FAILED;
    } else {
        if (reply.IOCStatus & MPI_IOCSTATUS_FLAG_LOG_INFO)
            MPT_DEBUG("Status %04x Log Info %08x \n", reply.IOCStatus, reply.IOCLogInfo);
        rc = UPLOAD_FAILED;
    }
    MPT_DEBUG("Port %s do_upload status %d \n", port->mp_name, rc);

    if (rc == UPLOAD_FAILED) {
        MPT_DEBUG("Port %s do_upload freeing incomplete image\n", port->mp_name);
        dma_free_coherent(&port->mp_pcidev->dev, size, image, bus);
        port->mp_cached_fw = NULL;
        port->mp_cached_fw_dma = 0;
    }
    return rc;
}
