/* Makes every fsync and fdatasync of the process it is preloaded into take 50-400 ms, as on a
 * loaded disk, so that the moments between an answer and its bookkeeping last long enough for a
 * kill to land in them. Built and used by bench/durability.py. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void stall(void) {
    struct timespec wait = {0, (50 + rand() % 350) * 1000000L};
    nanosleep(&wait, NULL);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    stall();
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    stall();
    return real(fd);
}
