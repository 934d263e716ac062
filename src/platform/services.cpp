/*
 * Turns the results of platform() calls into plain return values and keeps failures in the shared
 * `services` state. The open, create, close, read and write calls clear the flag through beginCall
 * before they ask the platform, so a caller has to look at it before the next of these calls. The
 * other functions leave the flag alone, though two of them still store an errno.
 */
#include "platform/services.h"

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace pelkon {

ServiceState services;

namespace {

void beginCall() {
    services.lastCallFailed = false;
}

// A success leaves lastError as it was, so it means something only after a failure or a short
// write.
int64_t finishCall(const SysResult& r) {
    if (!r.ok()) {
        services.lastCallFailed = true;
        services.lastError = r.error;
        return -1;
    }
    return r.value;
}

}  // namespace

bool isDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

int openForReading(const std::string& name) {
    beginCall();
    return static_cast<int>(finishCall(platform().openRead(name)));
}

int createFile(const std::string& name) {
    beginCall();
    return static_cast<int>(finishCall(platform().createTruncate(name)));
}

void closeFile(int handle) {
    beginCall();
    if (handle < 0) return;
    if (platform().close(handle) != 0) services.lastCallFailed = true;
}

// An error and the end of the file both give 0; only lastCallFailed tells them apart.
std::size_t readFile(int handle, void* buffer, std::size_t count) {
    beginCall();
    for (;;) {
        SysResult r = platform().read(handle, buffer, count);
        if (r.error == EINTR) continue;
        int64_t n = finishCall(r);
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
}

std::size_t writeFile(int handle, const void* buffer, std::size_t count) {
    beginCall();
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        SysResult r = platform().write(handle, bytes + done, count - done);
        if (r.error == EINTR) continue;
        // Tested before the general failure below, which would raise the flag.
        if (isDiskFull(r.error)) {
            services.lastError = r.error;  // the reason, though no failure here
            break;
        }
        if (!r.ok()) {
            finishCall(r);
            break;
        }
        // A call that takes nothing and reports no error would repeat forever, so it counts as a
        // full disk.
        if (r.value <= 0) {
            services.lastError = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(r.value);
    }
    return done;
}

int createUniqueFile(std::string& dirPath) {
    std::string name = dirPath + "pelkon-";
    // Works on a copy, so dirPath keeps its value when the creation fails.
    SysResult r = platform().createUnique(name);
    if (r.ok()) dirPath = name;
    if (!r.ok()) services.lastError = r.error;
    return r.ok() ? static_cast<int>(r.value) : -1;
}

int64_t seekFile(int handle, int64_t offset) {
    SysResult r = platform().seek(handle, offset, SEEK_SET);
    return r.ok() ? r.value : -1;
}

int64_t fileLength(int handle) {
    SysResult here = platform().seek(handle, 0, SEEK_CUR);
    // A failed first seek is passed on as `end`, so one check covers both.
    SysResult end = here.ok() ? platform().seek(handle, 0, SEEK_END) : here;
    if (!end.ok()) {
        services.lastError = end.error;
        return -1;
    }
    platform().seek(handle, here.value, SEEK_SET);
    return end.value;
}

void deleteFile(const std::string& path) {
    platform().removeFile(path);
}

void* allocateParagraphs(uint64_t paragraphs) {
    // Keeps the multiplication by 16 from wrapping round to a small size.
    if (paragraphs > SIZE_MAX / 16) return nullptr;
    return platform().allocate(static_cast<std::size_t>(paragraphs * 16));
}

void freeParagraphs(void* block) {
    if (block) platform().release(block);
}

void setVideoMode(int mode) {
    platform().setVideoMode(mode);
}

uint16_t getCursor(int page) {
    return platform().getCursor(page);
}

void setCursor(uint16_t position, int page) {
    platform().setCursor(position, page);
}

}  // namespace pelkon
