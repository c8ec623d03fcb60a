/* A failing disk for the imaging tests: serves IMAGE as the one read-only file MOUNT/disk and
 * fails reads that touch chosen sectors with EIO, some only their first few times, optionally
 * slowly; it can also vanish (ENODEV) after a number of reads.
 *
 *   faultyfs IMAGE MOUNT [--bad FIRST:COUNT]... [--flaky FIRST:COUNT:TIMES]...
 *            [--fail-ms N] [--read-us N] [--vanish-after N]
 *
 * Sectors are 512 bytes. Reads go straight to us (direct_io), so a failing sector costs only
 * the reads that touch it, as on a real disk read without a cache. With FAULTYFS_TRACE set in
 * the environment every failed read is logged on stderr (offset, size). */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct range {
    int64_t first, count;
    int times;      /* flaky: fails this many reads per sector; 0: always */
    int *failures;  /* flaky: failures so far, per sector */
};

static int image_fd = -1;
static off_t image_size;
static struct range ranges[256];
static int range_count;
static int fail_ms, read_us;
static long vanish_after = -1, reads;

static void sleep_us(long us) {
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/disk") == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = image_size;
        return 0;
    }
    return -ENOENT;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void)off;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "disk", NULL, 0, 0);
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    if (strcmp(path, "/disk") != 0)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    fi->direct_io = 1;
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    (void)path;
    (void)fi;
    ++reads;
    if (vanish_after >= 0 && reads > vanish_after)
        return -ENODEV;
    if (read_us)
        sleep_us(read_us);
    if (off >= image_size)
        return 0;
    if ((off_t)size > image_size - off)
        size = (size_t)(image_size - off);
    int64_t first = off / 512, last = (off + (off_t)size - 1) / 512;
    int fail = 0;
    for (int i = 0; i < range_count; ++i) {
        struct range *r = &ranges[i];
        int64_t from = first > r->first ? first : r->first;
        int64_t to = last < r->first + r->count - 1 ? last : r->first + r->count - 1;
        for (int64_t s = from; s <= to; ++s) {
            if (r->times == 0) {
                fail = 1;
                break;
            }
            if (r->failures[s - r->first] < r->times) {
                ++r->failures[s - r->first];
                fail = 1;
            }
        }
    }
    if (fail) {
        if (getenv("FAULTYFS_TRACE"))
            fprintf(stderr, "fail %lld %zu\n", (long long)off, size);
        if (fail_ms)
            sleep_us((long)fail_ms * 1000);
        return -EIO;
    }
    ssize_t n = pread(image_fd, buf, size, off);
    return n < 0 ? -errno : (int)n;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .read = fs_read,
};

static int add_range(const char *text, int flaky) {
    if (range_count == 256)
        return 0;
    struct range *r = &ranges[range_count];
    long long first = 0, count = 0;
    int times = 0;
    if (flaky ? sscanf(text, "%lld:%lld:%d", &first, &count, &times) != 3 || times < 1
              : sscanf(text, "%lld:%lld", &first, &count) != 2)
        return 0;
    if (first < 0 || count < 1 || count > (1 << 24))
        return 0;
    r->first = first;
    r->count = count;
    r->times = times;
    if (flaky && !(r->failures = calloc((size_t)count, sizeof(int))))
        return 0;
    ++range_count;
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: faultyfs IMAGE MOUNT [--bad FIRST:COUNT]... [--flaky FIRST:COUNT:TIMES]... "
                        "[--fail-ms N] [--read-us N] [--vanish-after N]\n");
        return 2;
    }
    image_fd = open(argv[1], O_RDONLY);
    if (image_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    image_size = lseek(image_fd, 0, SEEK_END);
    for (int i = 3; i < argc; ++i) {
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        int ok = v != NULL;
        if (ok && strcmp(argv[i], "--bad") == 0)
            ok = add_range(v, 0);
        else if (ok && strcmp(argv[i], "--flaky") == 0)
            ok = add_range(v, 1);
        else if (ok && strcmp(argv[i], "--fail-ms") == 0)
            fail_ms = atoi(v);
        else if (ok && strcmp(argv[i], "--read-us") == 0)
            read_us = atoi(v);
        else if (ok && strcmp(argv[i], "--vanish-after") == 0)
            vanish_after = atol(v);
        else
            ok = 0;
        if (!ok) {
            fprintf(stderr, "faultyfs: bad option %s\n", argv[i]);
            return 2;
        }
        ++i;
    }
    /* Foreground, single-threaded: the counters need no locks. */
    char *fuse_argv[] = {argv[0], argv[2], "-f", "-s", "-o", "ro,fsname=faultyfs", NULL};
    return fuse_main(6, fuse_argv, &ops, NULL);
}
