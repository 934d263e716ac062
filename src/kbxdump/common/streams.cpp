#include "kbxdump/common/streams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/new_file.h"
#include "platform/platform.h"

namespace pelkon::kbxdump {

bool readToEnd(int fd, std::vector<uint8_t>& bytes, std::string& error) {
    uint8_t chunk[65536];
    for (;;) {
        SysResult r = platform().read(fd, chunk, sizeof chunk);
        if (r.error == EINTR) continue;
        if (!r.ok()) {
            error = std::strerror(r.error);
            return false;
        }
        if (r.value == 0) return true;
        bytes.insert(bytes.end(), chunk, chunk + r.value);
    }
}

bool writeAll(int fd, const void* data, std::size_t size, std::string& error) {
    const auto* at = static_cast<const uint8_t*>(data);
    while (size > 0) {
        SysResult r = platform().write(fd, at, size);
        if (r.error == EINTR) continue;
        if (!r.ok() || r.value <= 0) {
            error = std::strerror(r.ok() ? ENOSPC : r.error);
            return false;
        }
        at += r.value;
        size -= static_cast<std::size_t>(r.value);
    }
    return true;
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    Platform& p = platform();
    SysResult opened = p.openStream(path);
    if (!opened.ok()) {
        error = std::strerror(opened.error);
        return false;
    }
    int fd = static_cast<int>(opened.value);
    // A file's size, where it has one: one block, not a doubling vector's copies.
    SysResult end = p.seek(fd, 0, SEEK_END);
    if (end.ok() && p.seek(fd, 0, SEEK_SET).ok()) bytes.reserve(static_cast<std::size_t>(end.value));
    bool read = readToEnd(fd, bytes, error);
    p.close(fd);
    return read;
}

bool sameFile(const std::string& a, const std::string& b) {
    return platform().sameFile(a, b);
}

bool writeFileReplacing(const std::string& path, const void* bytes, std::size_t size, std::string& error) {
    NewFile file;
    if (int failure = createNewFile(file, path); failure != 0) {
        error = "cannot write " + path + ": " + std::strerror(failure);
        return false;
    }
    std::string why;
    if (!writeAll(file.handle, bytes, size, why)) {
        abandonNewFile(file);
        error = "cannot write " + path + ": " + why;
        return false;
    }
    if (int failure = finishNewFile(file); failure != 0) {
        error = "cannot write " + path + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

}  // namespace pelkon::kbxdump
