// Runs the program given as its first argument in a child of its own and reports the child's
// maximum RSS on standard error ("max-rss-kib=N"), exiting with the child's status. The benchmark
// cannot read that figure for the programs it starts itself: a child counts the memory of the
// process it was forked or vforked from in its maximum RSS, and the benchmark's is larger than
// climora's. This launcher is small, so what it adds is a few pages.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 127;
    }
    pid_t child = fork();
    if (child == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        return 127;
    }
    fprintf(stderr, "max-rss-kib=%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
