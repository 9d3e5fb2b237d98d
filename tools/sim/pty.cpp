// The pseudo-terminal the simulated sensor speaks on: its creation and set-up, its hang-up, and
// the report of the line settings its client made. The kernel's termios2 interface is used (custom
// rates are reported as set), so glibc's <termios.h>, whose struct termios clashes with the
// kernel's, is not included.
#include "pty.h"

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "options.h"

namespace {

// Puts the line in raw mode, or in the cooked state of --cooked-start.
bool SetUpLine(int fd, bool cooked) {
    struct termios2 line;
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return false;
    }
    if (cooked) {
        line.c_iflag = BRKINT | ICRNL | INLCR | ISTRIP | IXON | IXOFF | IXANY;
        line.c_oflag = OPOST | ONLCR | OCRNL;
        line.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
        // The kernel keeps a pty at 8 data bits without parity, so those cannot start wrong.
        line.c_cflag = B9600 | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | CREAD | HUPCL;
        line.c_cc[VMIN] = 1;
        line.c_cc[VTIME] = 0;
    } else {
        line.c_iflag &=
            ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
        line.c_oflag &= ~OPOST;
        line.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        line.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
        line.c_cflag |= CS8 | CREAD | CLOCAL;
        line.c_cc[VMIN] = 1;
        line.c_cc[VTIME] = 0;
    }
    return ioctl(fd, TCSETS2, &line) == 0;
}

enum FlagField { KInput, KOutput, KLocal, KControl };

struct FlagRow {
    const char* name;
    FlagField field;
    tcflag_t bit;
};

// The single flags of the settings report, in the order written.
const FlagRow KFlagReport[] = {
    {"crtscts", KControl, CRTSCTS}, {"ixon", KInput, IXON},     {"ixoff", KInput, IXOFF},
    {"ixany", KInput, IXANY},       {"icanon", KLocal, ICANON}, {"echo", KLocal, ECHO},
    {"echonl", KLocal, ECHONL},     {"isig", KLocal, ISIG},     {"iexten", KLocal, IEXTEN},
    {"opost", KOutput, OPOST},      {"onlcr", KOutput, ONLCR},  {"icrnl", KInput, ICRNL},
    {"inlcr", KInput, INLCR},       {"igncr", KInput, IGNCR},   {"istrip", KInput, ISTRIP},
    {"inpck", KInput, INPCK},       {"parmrk", KInput, PARMRK}, {"brkint", KInput, BRKINT},
    {"clocal", KControl, CLOCAL},   {"cread", KControl, CREAD}, {"hupcl", KControl, HUPCL},
    {nullptr, KInput, 0},
};

const char* ParityName(tcflag_t c) {
    if (!(c & PARENB)) {
        return "none";
    }
    if (c & CMSPAR) {
        return (c & PARODD) ? "mark" : "space";
    }
    return (c & PARODD) ? "odd" : "even";
}

int DataBits(tcflag_t c) {
    switch (c & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

// The settings cfmakeraw clears or sets: no line editing, no signals, no echo, no mapping of CR
// and LF either way, 8 clean data bits.
bool IsRaw(const struct termios2& line) {
    return !(line.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON)) &&
           !(line.c_oflag & OPOST) && !(line.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN)) &&
           (line.c_cflag & CSIZE) == CS8 && !(line.c_cflag & PARENB);
}

} // namespace

bool OpenLine(bool cookedStart, SensorLine& line) {
    // Non-blocking: the serving loop waits in poll, where it also sees the command end.
    line.sensor = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (line.sensor < 0 || grantpt(line.sensor) != 0 || unlockpt(line.sensor) != 0) {
        Complain("cannot create a pseudo-terminal: %s", strerror(errno));
        return false;
    }
    char path[128];
    if (ptsname_r(line.sensor, path, sizeof path) != 0) {
        Complain("cannot name the pseudo-terminal: %s", strerror(errno));
        return false;
    }
    line.clientPath = path;
    line.client = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line.client < 0 || !SetUpLine(line.client, cookedStart)) {
        Complain("cannot set up the pseudo-terminal: %s", strerror(errno));
        return false;
    }
    return true;
}

void HangUpLine(SensorLine& line) {
    close(line.sensor);
    close(line.client);
    line.sensor = line.client = -1;
}

bool WriteSettingsReport(const SensorLine& line, const char* path) {
    struct termios2 settings;
    if (ioctl(line.client, TCGETS2, &settings) != 0) {
        Complain("cannot read the line settings: %s", strerror(errno));
        return false;
    }
    FILE* file = fopen(path, "w");
    if (!file) {
        Complain("cannot write %s", path);
        return false;
    }
    const tcflag_t c = settings.c_cflag;
    fprintf(file, "speed=%u\n", (unsigned)settings.c_ospeed);
    fprintf(file, "ispeed=%u\n", (unsigned)settings.c_ispeed);
    fprintf(file, "custom_rate=%s\n", (c & CBAUD) == BOTHER ? "yes" : "no");
    fprintf(file, "data_bits=%d\n", DataBits(c));
    fprintf(file, "parity=%s\n", ParityName(c));
    fprintf(file, "stop_bits=%d\n", (c & CSTOPB) ? 2 : 1);
    fprintf(file, "raw=%s\n", IsRaw(settings) ? "yes" : "no");
    for (const FlagRow* row = KFlagReport; row->name; ++row) {
        tcflag_t flags = row->field == KInput    ? settings.c_iflag
                         : row->field == KOutput ? settings.c_oflag
                         : row->field == KLocal  ? settings.c_lflag
                                                 : c;
        fprintf(file, "%s=%s\n", row->name, (flags & row->bit) ? "on" : "off");
    }
    fprintf(file, "vmin=%u\n", (unsigned)settings.c_cc[VMIN]);
    fprintf(file, "vtime=%u\n", (unsigned)settings.c_cc[VTIME]);
    fclose(file);
    return true;
}
