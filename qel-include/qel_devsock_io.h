/* Writing a frame of the control-device socket protocol (qel_devsock.h),
 * shared by both ends of the connection. */
#ifndef QEL_DEVSOCK_IO_H
#define QEL_DEVSOCK_IO_H

#include <errno.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <vector>

/* Sends every byte the pieces describe, however the socket splits them;
 * false once the connection fails. The pieces are consumed. */
inline bool qel_ds_send_all(int fd, std::vector<iovec> &iov) {
    std::size_t i = 0;
    while (i < iov.size()) {
        msghdr m{};
        m.msg_iov = &iov[i];
        m.msg_iovlen = std::min<std::size_t>(iov.size() - i, IOV_MAX);
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto left = static_cast<std::size_t>(n);
        while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
        if (left) {
            iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + left;
            iov[i].iov_len -= left;
        }
    }
    return true;
}

#endif
