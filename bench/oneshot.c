/* climora-bench-oneshot: the least a program can do for one reading of both quantities, the
 * benchmark's reference for `climora -a`. It opens and sets up the port as climora does
 * (exclusive, raw, 115200 8N1, no flow control, DTR and RTS raised), then per quantity sends a
 * line feed, purges, sends the command, pauses 1 ms, reads once what arrives within 1 ms and
 * prints the number with two decimals; a failure prints NaN and ends the run. Plain C, the C
 * library's termios, no layer and no options: what any program that reads once per process
 * pays here beyond the protocol itself.
 *
 *   climora-bench-oneshot /dev/ttyS2
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static const long KMilli = 1000000; /* nanoseconds */

static long long Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

static int NoModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

static int OpenPort(const char* path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct termios term;
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0 ||
        tcgetattr(fd, &term) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&term);
    term.c_cflag &= ~(tcflag_t)(CSTOPB | PARENB | CRTSCTS);
    term.c_cflag |= CS8 | CLOCAL | CREAD;
    term.c_iflag &= ~(tcflag_t)(IXON | IXOFF | INPCK);
    if (cfsetspeed(&term, B115200) != 0 || tcsetattr(fd, TCSANOW, &term) != 0 ||
        (ioctl(fd, TIOCMBIS, &lines) != 0 && !NoModemLines(errno))) {
        close(fd);
        return -1;
    }
    return fd;
}

/* What arrives within 1 ms, at most room bytes; -1 for a hang-up or an error before any byte. */
static int ReadAnswer(int fd, char* reply, int room) {
    long long end = Now() + KMilli;
    int got = 0;
    while (got < room) {
        ssize_t n = read(fd, reply + got, (size_t)(room - got));
        if (n > 0) {
            got += (int)n;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return got > 0 ? got : -1;
        }
        long long left = end - Now();
        if (left <= 0) {
            break;
        }
        struct pollfd watch = {fd, POLLIN, 0};
        struct timespec wait = {0, (long)left};
        if (ppoll(&watch, 1, &wait, NULL) < 0 && errno != EINTR) {
            return got > 0 ? got : -1;
        }
    }
    return got;
}

/* Whether the line that the number ending at end begins is whole within the got bytes: a CR or LF
 * follows, with no digit, point, comma or control character (but a tab) before it, as climora's
 * own rule has it. */
static int LineIsWhole(const char* reply, const char* end, int got) {
    for (; end < reply + got; ++end) {
        unsigned char c = (unsigned char)*end;
        if (c == '\r' || c == '\n') {
            return 1;
        }
        if ((c >= '0' && c <= '9') || c == '.' || c == ',' || (c < 0x20 && c != '\t') || c == 0x7f) {
            return 0;
        }
    }
    return 0;
}

/* One exchange; prints the reading, or NaN. True when a reading was printed. */
static int Exchange(int fd, const char* command) {
    char reply[128];
    struct timespec pause = {0, KMilli};
    /* As climora: the line feed is best effort, the command's write decides. */
    ssize_t lineFeed = write(fd, "\n", 1);
    (void)lineFeed;
    tcflush(fd, TCIOFLUSH);
    if (write(fd, command, 3) != 3) {
        puts("NaN");
        return 0;
    }
    nanosleep(&pause, NULL);
    int got = ReadAnswer(fd, reply, (int)sizeof reply - 1);
    char* end = reply;
    float value = 0;
    if (got > 0) {
        reply[got] = '\0';
        value = strtof(reply, &end);
    }
    if (end == reply || !isfinite(value) || !LineIsWhole(reply, end, got)) {
        puts("NaN");
        return 0;
    }
    printf("%.2f\n", value);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("Usage: climora-bench-oneshot PORT_PATH\n", stderr);
        return 2;
    }
    int fd = OpenPort(argv[1]);
    if (fd < 0) {
        puts("NaN");
        return 1;
    }
    int ok = Exchange(fd, "GT\n") && Exchange(fd, "GH\n");
    tcflush(fd, TCIOFLUSH);
    // TIOCEXCL outlives the descriptor while the simulator holds the terminal: cleared, as
    // climora clears it, or no later program but one with CAP_SYS_ADMIN could open the port.
    ioctl(fd, TIOCNXCL);
    close(fd);
    return ok ? 0 : 1;
}
