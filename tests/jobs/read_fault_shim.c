// Loaded with LD_PRELOAD by the fault tests: read() of the files whose
// path begins with CANTORA_TEST_FAULT_PATH fails with EIO once the file's
// offset has reached CANTORA_TEST_FAIL_AFTER bytes (a bad sector part-way),
// and waits CANTORA_TEST_READ_DELAY_MS before each read once the process has
// read as many bytes of them as the file holds (a slow disk, so that a test
// can act while a song converts). The demuxer's first look at a small song
// reads it whole, so the wait falls on the conversion, not on that look.
// Only in a song's engine process (CANTORA_CONTROL_FD set): the batch probes
// the same file and must see it whole.
//
// The demuxer reads its input with read() alone. The shim calls the kernel
// for the read itself, so it needs no lookup of the next read() and works in
// front of a sanitizer's runtime as well.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int is_faulty(int fd)
{
    const char* prefix = getenv("CANTORA_TEST_FAULT_PATH");
    if (!prefix || !*prefix || !getenv("CANTORA_CONTROL_FD"))
        return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const long length = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
    if (length < 0)
        return 0;
    path[length] = '\0';
    return strncmp(path, prefix, strlen(prefix)) == 0;
}

// Bytes of the matching files this process has read.
static long long already_read;

ssize_t read(int fd, void* buffer, size_t count)
{
    if (!is_faulty(fd))
        return syscall(SYS_read, fd, buffer, count);
    const char* delay = getenv("CANTORA_TEST_READ_DELAY_MS");
    struct stat info;
    if (delay && *delay && fstat(fd, &info) == 0
        && __atomic_load_n(&already_read, __ATOMIC_RELAXED) >= (long long)info.st_size) {
        const long ms = atol(delay);
        const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    const char* after = getenv("CANTORA_TEST_FAIL_AFTER");
    if (after && *after) {
        const long long limit = atoll(after);
        const long long at = syscall(SYS_lseek, fd, 0L, SEEK_CUR);
        if (at >= limit) {
            errno = EIO;
            return -1;
        }
        if (at >= 0 && (long long)count > limit - at)
            count = (size_t)(limit - at);
    }
    const long got = syscall(SYS_read, fd, buffer, count);
    if (got > 0)
        __atomic_add_fetch(&already_read, got, __ATOMIC_RELAXED);
    return got;
}
