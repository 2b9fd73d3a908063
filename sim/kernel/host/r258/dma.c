/* Release 258: the kernel's coherent DMA memory of a device, as the port
 * driver sees it - live buffers counted, the allocation flags of the last
 * request kept.
 *
 * Names by class:
 *   real structure: dma_alloc_coherent, dma_free_coherent, dma_live,
 *     dma_last_gfp, dma_fail_next */
#include <stdlib.h>

#include "host258.h"
#include "qel_osdep_print.h"
#include "qelhost_rt.h"

int dma_live;
unsigned int dma_last_gfp;
int dma_fail_next; /* the next allocations that fail */
static int dma_serial;

HOST_FN void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, unsigned int gfp) {
    void *p;

    (void)dev;
    __atomic_store_n(&dma_last_gfp, gfp, __ATOMIC_RELAXED);
    qelhost_logf("dma_alloc_coherent(%zu, 0x%x)", size, gfp);
    if (dma_fail_next > 0) {
        dma_fail_next--;
        return NULL;
    }
    p = calloc(1, size ? size : 1);
    if (!p) return NULL;
    /* Bus addresses above 4 GiB, so both halves of one matter. */
    *handle = 0x180000000ULL + (dma_addr_t)__atomic_add_fetch(&dma_serial, 1, __ATOMIC_RELAXED) * 0x200000ULL;
    __atomic_add_fetch(&dma_live, 1, __ATOMIC_RELAXED);
    return p;
}

HOST_FN void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t handle) {
    (void)dev;
    QEL_ASSERT(vaddr != NULL && handle >= 0x180000000ULL);
    qelhost_logf("dma_free_coherent(%zu)", size);
    __atomic_sub_fetch(&dma_live, 1, __ATOMIC_RELAXED);
    free(vaddr);
}
