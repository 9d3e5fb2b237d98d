// The line the simulated sensor speaks on: a pseudo-terminal of its own or an existing serial
// device, their opening and set-up, the hang-up, and the report of the line settings. The
// kernel's termios2 interface is used (custom rates are set and reported as such), so glibc's
// <termios.h>, whose struct termios clashes with the kernel's, is not included.
//
// Index:
//   SetUpLine                              a pty raw or cooked
//   KFlagReport, ParityName, DataBits, IsRaw   the settings report
//   KRates, KParities, FrameFlags, SetUpDevice   a device raw at a rate and frame
//   DeviceFailure, DeviceRefusal           what could not be opened, what is refused
//   IsConsole, IsControllingTerminal, WhoseNode   devices that are someone else's
//   OpenDevice, OpenPty                    opening either kind of line
//   OpenLine, HangUpLine, WriteSettingsReport   pty.h
#include "pty.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

struct ParityRow {
    char letter;
    tcflag_t flags;
};

const ParityRow KParities[] = {
    {'N', 0},
    {'E', PARENB},
    {'O', PARENB | PARODD},
    {'M', PARENB | PARODD | CMSPAR},
    {'S', PARENB | CMSPAR},
    {'\0', 0},
};

struct RateRow {
    long rate;
    tcflag_t code;
};

// Rates with a code of their own; any other goes through BOTHER.
const RateRow KRates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600}, {0, 0},
};

tcflag_t RateCode(long rate) {
    for (const RateRow* row = KRates; row->rate; ++row) {
        if (row->rate == rate) {
            return row->code;
        }
    }
    return BOTHER;
}

// The frame of a text such as "8N1" (checked by the options) into the control flags.
tcflag_t FrameFlags(const std::string& frame) {
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tcflag_t flags = sizes[frame[0] - '5'] | (frame[2] == '2' ? CSTOPB : 0);
    for (const ParityRow* row = KParities; row->letter; ++row) {
        if (row->letter == frame[1]) {
            flags |= row->flags;
        }
    }
    return flags;
}

// A device raw at the rate and frame asked for (termios2: any rate the driver takes), modem
// lines ignored (CLOCAL), DTR and RTS dropped when it closes (HUPCL). A driver that adjusts what
// it cannot do (a rate out of reach, a frame it lacks) is refused, as the sensor would not
// understand its client then.
bool SetUpDevice(int fd, long rate, const std::string& frame) {
    struct termios2 line;
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return false;
    }
    const tcflag_t frameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    line.c_iflag = 0;
    line.c_oflag = 0;
    line.c_lflag = 0;
    line.c_cflag = RateCode(rate) | FrameFlags(frame) | CREAD | CLOCAL | HUPCL;
    line.c_ispeed = line.c_ospeed = (speed_t)rate;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    struct termios2 back;
    if (ioctl(fd, TCSETS2, &line) != 0 || ioctl(fd, TCGETS2, &back) != 0) {
        return false;
    }
    if (back.c_ospeed != line.c_ospeed || back.c_ispeed != line.c_ispeed ||
        (back.c_cflag & frameBits) != (line.c_cflag & frameBits)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// One line on stderr naming the device and the reason; false.
bool DeviceFailure(const char* what, const std::string& path, int error) {
    char message[512];
    snprintf(message, sizeof message, "%s %s: %s", what, path.c_str(), strerror(error));
    Complain("%s", message);
    return false;
}

// One line on stderr naming the device and why it is not served on; false.
bool DeviceRefusal(const std::string& path, const char* why) {
    char message[512];
    snprintf(message, sizeof message, "cannot serve on %s: %s", path.c_str(), why);
    Complain("%s", message);
    return false;
}

// Whether the device numbers are those of a console: /dev/console, /dev/tty (whoever opens it
// gets their controlling terminal), the virtual consoles (major 4, minors 0 to 63), or a device
// the kernel writes its console to (/sys/class/tty/console/active names them, such as ttyS0).
bool IsConsole(dev_t device) {
    if (device == makedev(5, 1) || device == makedev(5, 0) ||
        (major(device) == 4 && minor(device) < 64)) {
        return true;
    }
    FILE* active = fopen("/sys/class/tty/console/active", "re");
    if (!active) {
        return false;
    }
    bool found = false;
    char name[64];
    while (!found && fscanf(active, "%63s", name) == 1) {
        char path[128];
        snprintf(path, sizeof path, "/sys/class/tty/%s/dev", name);
        FILE* numbers = fopen(path, "re");
        unsigned int high = 0;
        unsigned int low = 0;
        if (numbers && fscanf(numbers, "%u:%u", &high, &low) == 2) {
            found = device == makedev(high, low);
        }
        if (numbers) {
            fclose(numbers);
        }
    }
    fclose(active);
    return found;
}

// Whether the device is the controlling terminal of some process's session: field 7 (tty_nr) of
// /proc/PID/stat, which the kernel gives for every process. (TIOCGSID answers only for the
// caller's own terminal, or on a pty's master.)
bool IsControllingTerminal(dev_t device) {
    DIR* processes = opendir("/proc");
    if (!processes) {
        return false;
    }
    bool found = false;
    struct dirent* entry;
    while (!found && (entry = readdir(processes)) != nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        char path[300];
        snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        FILE* file = fopen(path, "re");
        if (!file) {
            continue; // it has just ended
        }
        char text[1024];
        size_t length = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        text[length] = '\0';
        // After the command name, which may hold anything, in parentheses: state, ppid, pgrp,
        // session, tty_nr (the kernel's new_encode_dev form of the device numbers).
        const char* rest = strrchr(text, ')');
        unsigned long code = 0;
        if (rest && sscanf(rest, ") %*c %*d %*d %*d %lu", &code) == 1 && code != 0) {
            unsigned int high = (code >> 8) & 0xfff;
            unsigned int low = (code & 0xff) | ((code >> 12) & 0xfff00);
            found = device == makedev(high, low);
        }
    }
    closedir(processes);
    return found;
}

// Why a node is someone else's, or null: a console, or the controlling terminal of a session,
// the simulator's own included.
const char* WhoseNode(const struct stat& node) {
    if (!S_ISCHR(node.st_mode)) {
        return nullptr;
    }
    if (IsConsole(node.st_rdev)) {
        return "it is a console of the machine";
    }
    if (IsControllingTerminal(node.st_rdev)) {
        return "it is the controlling terminal of a session";
    }
    return nullptr;
}

// A device that is someone else's is not served on. Consoles and controlling terminals are
// judged by the node's numbers before the open, so that they are never opened, and again on what
// the open gave; a device that another program holds exclusively (TIOCEXCL, which root could
// open all the same) once it is open. False, said on stderr, for any of them.
bool OpenDevice(const Config& config, SensorLine& line) {
    const std::string& path = config.linePath;
    const long rate = config.lineRate != 0 ? config.lineRate : 115200;
    const std::string frame = config.lineFrame.empty() ? "8N1" : config.lineFrame;
    struct stat node;
    if (stat(path.c_str(), &node) != 0) {
        return DeviceFailure("cannot open", path, errno);
    }
    if (const char* whose = WhoseNode(node)) {
        return DeviceRefusal(path, whose);
    }
    // Non-blocking: the open does not wait for a carrier, and the serving loop waits in poll.
    line.sensor = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.sensor < 0 || fstat(line.sensor, &node) != 0) {
        return DeviceFailure("cannot open", path, errno);
    }
    if (const char* whose = WhoseNode(node)) {
        return DeviceRefusal(path, whose);
    }
    int exclusive = 0;
    if (ioctl(line.sensor, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        return DeviceRefusal(path, "another program holds it exclusively (TIOCEXCL)");
    }
    // Exclusive: against programs that take the lock (climora among them), and TIOCEXCL against
    // any other opener that is not root.
    if (flock(line.sensor, LOCK_EX | LOCK_NB) != 0) {
        return DeviceFailure("cannot have", path, errno == EWOULDBLOCK ? EBUSY : errno);
    }
    if (ioctl(line.sensor, TIOCEXCL) != 0) {
        return DeviceFailure("cannot serve on", path, errno);
    }
    if (!SetUpDevice(line.sensor, rate, frame)) {
        char what[64];
        snprintf(what, sizeof what, "cannot set %ld %s on", rate, frame.c_str());
        return DeviceFailure(what, path, errno);
    }
    // What arrived before the sensor was there is not for it.
    ioctl(line.sensor, TCFLSH, TCIOFLUSH);
    line.clientPath = path;
    line.device = true;
    // Twenty characters' time at the rate, and room for a cable that delivers late.
    line.drainQuietMs = 100 + 20 * 10 * 1000 / rate;
    return true;
}

bool OpenPty(bool cookedStart, SensorLine& line) {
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

} // namespace

bool OpenLine(const Config& config, SensorLine& line) {
    return config.linePath.empty() ? OpenPty(config.cookedStart, line) : OpenDevice(config, line);
}

void HangUpLine(SensorLine& line) {
    // A device's exclusive mode is the terminal's, not this descriptor's, and outlives the close
    // where the terminal stays (a pseudo-terminal whose other side is held open): given up here,
    // so that the next sensor may serve on it.
    if (line.device) {
        ioctl(line.sensor, TIOCNXCL);
    }
    close(line.sensor);
    if (line.client >= 0) {
        close(line.client);
    }
    line.sensor = line.client = -1;
}

bool WriteSettingsReport(const SensorLine& line, int fd) {
    struct termios2 settings;
    if (ioctl(line.device ? line.sensor : line.client, TCGETS2, &settings) != 0) {
        Complain("cannot read the line settings: %s", strerror(errno));
        return false;
    }
    int copy = dup(fd);
    FILE* file = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (!file) {
        Complain("cannot write the settings report: %s", strerror(errno));
        if (copy >= 0) {
            close(copy);
        }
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
    if (fclose(file) != 0) {
        Complain("cannot write the settings report: %s", strerror(errno));
        return false;
    }
    return true;
}
