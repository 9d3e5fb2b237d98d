// climora-textfile: reads the temperature and the humidity with climora and writes them, for
// Prometheus' node_exporter and its textfile collector, to DIRECTORY/climora_PORT.prom:
//   climora_temperature, climora_humidity   the readings (left out when there are none)
//   climora_up                              1 when this run got both readings, else 0
//   climora_last_success_timestamp_seconds  when a run last got them (kept from the last file)
// each with the label port="PORT". After a failure it tries once more, 200 ms later (a pause, so
// that the tail of a cut answer cannot be taken for the next answer, and a port held by another
// reader may be free again). The file is replaced atomically (written beside it, then renamed),
// so that the collector never reads half a file. Run by climora-textfile@PORT.service; CLIMORA
// names another climora program. One process besides climora, which is stopped if it ever takes
// more than 10 seconds.
// Usage: climora-textfile COMn [DIRECTORY]    (default /var/lib/prometheus/node-exporter)
// Exit status: 0 the readings were written, 1 the failure was written, 2 nothing was written.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "run_climora.h"

namespace {

const char* const KDefaultDirectory = "/var/lib/prometheus/node-exporter";
const int KTimeoutSeconds = 10;
const long KRetryPauseNs = 200 * 1000 * 1000;
const char* const KLastSuccess = "climora_last_success_timestamp_seconds{";

char gOutput[4096];
char gFile[PATH_MAX];
char gTemporary[PATH_MAX];
char gLastSuccess[4096]; // the digits kept from the last file
char gContent[16384];    // the new file
char gLine[4096];

int Fail(const char* message, const char* what) {
    fprintf(stderr, "climora-textfile: %s%s\n", message, what);
    return 2;
}

bool IsNumberText(const char* text, size_t length) {
    if (length == 0) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!strchr("0123456789.-", text[i]) || text[i] == '\0') {
            return false;
        }
    }
    return true;
}

// One run of climora -a: true with both readings (two lines, each made only of digits, points
// and minus signs), which stay in gOutput, split at *split.
bool ReadSensor(const char* climora, const char* port, size_t& split, size_t& length) {
    const char* const command[] = {climora, "-a", "-d", port, nullptr};
    ClimoraRun run = RunClimora(command, KTimeoutSeconds, gOutput, sizeof gOutput);
    if (run.timedOut || run.status != 0) {
        return false;
    }
    length = TrimNewlines(gOutput, run.length);
    const char* newline = (const char*)memchr(gOutput, '\n', length);
    if (!newline) {
        return false;
    }
    split = newline - gOutput;
    return IsNumberText(gOutput, split) && IsNumberText(newline + 1, length - split - 1);
}

// A line "climora_last_success_timestamp_seconds{...} DIGITS": its digits are added to
// gLastSuccess, one line each.
void KeepLastSuccess(const char* line, size_t length) {
    size_t prefix = strlen(KLastSuccess);
    if (length < prefix || strncmp(line, KLastSuccess, prefix) != 0) {
        return;
    }
    const char* close = (const char*)memchr(line + prefix, '}', length - prefix);
    if (!close || close + 1 >= line + length || close[1] != ' ') {
        return;
    }
    const char* digits = close + 2;
    size_t count = line + length - digits;
    for (size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return;
        }
    }
    size_t used = strlen(gLastSuccess);
    snprintf(gLastSuccess + used, sizeof gLastSuccess - used, "%.*s\n", (int)count, digits);
}

// The time of the last success that the previous file holds, into gLastSuccess (empty: none).
// Lines longer than the line buffer are no such line.
void ReadLastSuccess(const char* path) {
    gLastSuccess[0] = '\0';
    struct stat file;
    int fd =
        stat(path, &file) == 0 && S_ISREG(file.st_mode) ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        return;
    }
    size_t length = 0;
    bool tooLong = false;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                if (!tooLong) {
                    KeepLastSuccess(gLine, length);
                }
                length = 0;
                tooLong = false;
            } else if (length < sizeof gLine) {
                gLine[length++] = chunk[i];
            } else {
                tooLong = true;
            }
        }
    }
    if (length > 0 && !tooLong) {
        KeepLastSuccess(gLine, length);
    }
    close(fd);
    gLastSuccess[TrimNewlines(gLastSuccess, strlen(gLastSuccess))] = '\0';
}

// Adds text to the new file's content.
void Add(const char* format, const char* a, const char* b = "", const char* c = "") {
    size_t used = strlen(gContent);
    snprintf(gContent + used, sizeof gContent - used, format, a, b, c);
}

void AddGauge(const char* name, const char* help, const char* label, const char* value) {
    Add("# HELP climora_%s %s\n", name, help);
    Add("# TYPE climora_%s gauge\n", name);
    Add("climora_%s%s %s\n", name, label, value);
}

void MakeContent(const char* port, bool up, size_t split, size_t length) {
    static char label[32];
    static char temperature[sizeof gOutput];
    snprintf(label, sizeof label, "{port=\"%s\"}", port);
    gContent[0] = '\0';
    if (up) {
        snprintf(temperature, sizeof temperature, "%.*s", (int)split, gOutput);
        AddGauge("temperature", "Temperature read from the sensor by climora.", label, temperature);
        gOutput[length] = '\0';
        AddGauge("humidity", "Humidity read from the sensor by climora.", label,
                 gOutput + split + 1);
    }
    AddGauge("up", "Whether the last run of climora got both readings (1) or not (0).", label,
             up ? "1" : "0");
    if (gLastSuccess[0]) {
        AddGauge("last_success_timestamp_seconds", "When climora last got both readings.", label,
                 gLastSuccess);
    }
}

// The content into a new file beside the old one, then renamed over it. The temporary file is
// made anew (never through a link someone left in its place) and readable by the collector
// whatever umask the caller had: 0644.
int Replace() {
    unlink(gTemporary);
    umask(022);
    int fd = open(gTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return Fail("cannot write ", gTemporary);
    }
    size_t length = strlen(gContent);
    size_t written = 0;
    while (written < length) {
        ssize_t wrote = write(fd, gContent + written, length - written);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        written += wrote;
    }
    if (close(fd) != 0 || written < length) {
        unlink(gTemporary);
        return Fail("cannot write ", gTemporary);
    }
    if (rename(gTemporary, gFile) != 0) {
        unlink(gTemporary);
        return Fail("cannot replace ", gFile);
    }
    return 0;
}

bool IsPortName(const char* port) {
    return strncmp(port, "COM", 3) == 0 && port[3] >= '1' && port[3] <= '9' &&
           (port[4] == '\0' || (port[4] >= '0' && port[4] <= '9' && port[5] == '\0'));
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("climora-textfile %s\n", CLIMORA_VERSION_DOTTED);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        return Fail("usage: climora-textfile COMn [DIRECTORY]", "");
    }
    const char* port = argv[1];
    const char* directory = argc > 2 && argv[2][0] ? argv[2] : KDefaultDirectory;
    // Only a COM name proper: climora takes COM1, often the console, for anything else.
    if (!IsPortName(port)) {
        fprintf(stderr, "climora-textfile: \"%s\" is no port from COM1 to COM99\n", port);
        return 2;
    }
    struct stat place;
    if (stat(directory, &place) != 0 || !S_ISDIR(place.st_mode)) {
        return Fail("no directory ", directory);
    }
    const char* climora = getenv("CLIMORA");
    if (!climora || !climora[0]) {
        climora = "/usr/bin/climora";
    }
    int fileLength = snprintf(gFile, sizeof gFile, "%s/climora_%s.prom", directory, port);
    int temporaryLength = snprintf(gTemporary, sizeof gTemporary, "%s/.climora_%s.prom.%ld",
                                   directory, port, (long)getpid());
    if (fileLength >= (int)sizeof gFile || temporaryLength >= (int)sizeof gTemporary) {
        return Fail("cannot write ", gTemporary);
    }

    time_t now = time(nullptr);
    size_t split = 0;
    size_t length = 0;
    bool up = ReadSensor(climora, port, split, length);
    if (!up) {
        timespec pause = {0, KRetryPauseNs};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        up = ReadSensor(climora, port, split, length);
    }
    if (up) {
        snprintf(gLastSuccess, sizeof gLastSuccess, "%lld", (long long)now);
    } else {
        ReadLastSuccess(gFile);
    }
    MakeContent(port, up, split, length);
    int status = Replace();
    return status != 0 ? status : up ? 0 : 1;
}
