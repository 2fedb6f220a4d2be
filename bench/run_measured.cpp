// Runs a program and reports what the kernel counted for it: wall time, user
// and system CPU time and peak resident set size, as one line of JSON on
// standard error once the program has ended. The program inherits standard
// input and output. Used by bench/throughput.
//
// A program started straight from a large process (the Python of the
// script) would carry that process's peak RSS past exec in its own
// figures; started from this small one, it carries at most this one's.
//
//     run_measured PROGRAM [ARG...]

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// ru_maxrss in KiB: Linux counts it in KiB, Apple's kernel in bytes.
long peak_rss_kib(const rusage& usage) {
#if defined(__APPLE__)
    return usage.ru_maxrss / 1024;
#else
    return usage.ru_maxrss;
#endif
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: run_measured PROGRAM [ARG...]\n");
        return 2;
    }
    const double start = now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        execv(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return 2;
    }
    const double wall = now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(stderr, "{\"wall\":%.6f,\"user\":%.6f,\"sys\":%.6f,\"rss_kib\":%ld,\"exit\":%d}\n", wall,
                 seconds(usage.ru_utime), seconds(usage.ru_stime), peak_rss_kib(usage), code);
    return 0;
}
