/*
 * Moves whole byte streams through raw descriptors. Both loops retry a call that a signal
 * interrupted and turn any other failure into its errno text. A failed read leaves the bytes
 * gathered so far in the vector, and a failed write may already have sent part of the data.
 */
#include "kbxdump/streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelkon::kbxdump {

bool readToEnd(int fd, std::vector<uint8_t>& bytes, std::string& error) {
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

bool writeAll(int fd, const void* data, std::size_t size, std::string& error) {
    const auto* at = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes 0 bytes sets no errno, so it is reported as a full device instead of
        // being retried forever.
        if (n <= 0) {
            error = std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t regularFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    return static_cast<std::size_t>(st.st_size);
}

}  // namespace pelkon::kbxdump
