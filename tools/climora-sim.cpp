// climora-sim: a simulated climora sensor on a pseudo-terminal, and a runner that lets a command
// talk to it as if it were a serial port.
//
// The simulator answers the sensor line protocol from the master side of a pty: each "GT\n" line
// gets the temperature and each "GH\n" line the humidity, followed by CR LF. It can misbehave on
// purpose (stay silent, answer late or in pieces, send arbitrary bytes, hang up), logs every byte
// it receives and reports the line settings its client put on the port.
//
// As a runner it starts COMMAND in a private mount namespace whose /dev is a fresh tmpfs holding
// the pty slave as ttyS(N-1) and no other serial port, so a program that maps COMn to
// /dev/ttyS(n-1) reaches the simulator and can never reach a real port of the machine.
//
// The kernel's termios2 interface is used throughout (custom rates are reported as set), so
// glibc's <termios.h>, whose struct termios clashes with the kernel's, is not included.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Exit statuses of the runner itself; otherwise it exits with the command's status.
const int KExitUsage = 2;
const int KExitNoNamespace = 77; // the test harness reports "skipped"
const int KExitSetup = 70;
const int KExitNotRun = 127;

const char* const KUsage =
    "Usage: climora-sim [options]                     serve a simulated sensor on a pty\n"
    "       climora-sim [options] --com N -- COMMAND [ARGS...]\n"
    "                                                 run COMMAND with the sensor as COMn\n"
    "\n"
    "The sensor answers each \"GT\\n\" line with the temperature and each \"GH\\n\" line with\n"
    "the humidity, both followed by CR LF. Lone line feeds and other lines get no answer.\n"
    "\n"
    "Answers:\n"
    "  --temperature TEXT   temperature text (default 23.45)\n"
    "  --humidity TEXT      humidity text (default 41.20)\n"
    "  --gt-reply BYTES     answer GT with exactly these bytes instead (no CR LF added)\n"
    "  --gh-reply BYTES     answer GH with exactly these bytes instead\n"
    "                       BYTES may hold \\n \\r \\t \\0 \\\\ \\xNN and \\{COUNT*C}, COUNT\n"
    "                       copies of the character or escape C: 2\\{121*0}e-120\\r\\n\n"
    "  --silent WHICH       give no answer to GT, GH or all\n"
    "  --delay MS           wait MS milliseconds before each answer\n"
    "  --pieces N           send each answer in N pieces ...\n"
    "  --gap MS             ... MS milliseconds apart (default 100)\n"
    "  --hangup-after N     after N commands, hang up (close the pty) at the next byte that\n"
    "                       arrives; 0 hangs up at the first byte\n"
    "  --cut-answer N       send only the first N bytes of the first answer, then hang up\n"
    "  --flood BYTES        send BYTES over and over without pause for the whole run, before\n"
    "                       and after each command; answers go out in between\n"
    "\n"
    "Line and records:\n"
    "  --cooked-start       begin with a cooked line (canonical, echo, CR/LF mapping, 9600\n"
    "                       baud, 2 stop bits, hardware and XON/XOFF flow control), so that\n"
    "                       every raw setting a client needs must be made by the client\n"
    "                       itself; the default is a raw line. A pty always keeps 8 data\n"
    "                       bits and no parity, whatever is asked for.\n"
    "  --log FILE           write every byte received, unchanged, to FILE\n"
    "  --settings FILE      write the line settings seen when the first command arrives\n"
    "                       (or, failing that, when the command ends) to FILE\n"
    "  --realtime           serve with real-time priority, so that answers stay prompt on a\n"
    "                       busy machine (needs the right to use SCHED_FIFO)\n"
    "\n"
    "Runner:\n"
    "  --com N              bind the pty as /dev/ttyS(N-1), the device of COMN (1..99)\n"
    "  --no-port            bind no serial port at all\n"
    "  --hold               open and lock (flock) the bound port for the whole run, as a\n"
    "                       program holding the port would\n"
    "  -- COMMAND ARGS...   run COMMAND in a private mount namespace whose /dev holds the\n"
    "                       bound port, null, zero, full, random, urandom, pts, shm and fd\n"
    "                       and nothing else. Its output passes through unchanged; the\n"
    "                       runner exits with its status (77: no namespace permitted).\n"
    "\n"
    "Without a command the slave path is printed and served until the simulator is killed.\n"
    "climora on POSIX opens only /dev/ttyS*, so to point climora at the simulator use the\n"
    "runner:  climora-sim --com 3 -- climora -v -a -d COM3\n";

// The commands of the sensor protocol, in the order of the answer slots.
struct CommandRow {
    const char* line; // the command line without its line feed
    const char* defaultAnswer;
};

const CommandRow KCommands[] = {
    {"GT", "23.45\r\n"},
    {"GH", "41.20\r\n"},
    {nullptr, nullptr},
};
const int KCommandCount = 2;

struct Config {
    std::string answer[KCommandCount];
    bool silent[KCommandCount] = {false, false};
    long delayMs = 0;
    long pieces = 1;
    long gapMs = 100;
    long hangupAfter = -1; // -1: never
    long cutAnswer = -1;   // -1: answers go out whole
    std::string flood;     // sent over and over while the port has room; empty: none
    bool cookedStart = false;
    bool realtime = false;
    std::string logPath;
    std::string settingsPath;
    long com = 0;
    bool noPort = false;
    bool hold = false;
    char** command = nullptr; // the words after "--", or null for the standalone mode
};

struct Server {
    const Config* config = nullptr;
    int master = -1;
    int slave = -1; // our own hold on the slave: without it the master reads EIO while no
                    // client has the port open
    int logFd = -1;
    int childFd = -1; // pidfd of the command; -1 when serving standalone
    bool childGone = false;
    bool hungUp = false;
    bool settingsWritten = false;
    long commands = 0;
    std::string pending; // received bytes not yet ended by a line feed
    size_t floodAt = 0;  // where in the flood pattern the next byte comes from
};

volatile sig_atomic_t gStop = 0;

void OnStopSignal(int) {
    gStop = 1;
}

void Complain(const char* format, const char* detail) {
    fprintf(stderr, "climora-sim: ");
    fprintf(stderr, format, detail);
    fprintf(stderr, "\n");
}

bool ParseCount(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads one character or escape at text[at], advancing at. False on a malformed escape.
bool ParseOne(const char* text, size_t& at, char& out) {
    if (text[at] != '\\') {
        out = text[at++];
        return true;
    }
    char kind = text[at + 1];
    switch (kind) {
    case 'n':
        out = '\n';
        break;
    case 'r':
        out = '\r';
        break;
    case 't':
        out = '\t';
        break;
    case '0':
        out = '\0';
        break;
    case '\\':
        out = '\\';
        break;
    case 'x': {
        int high = HexDigit(text[at + 2]);
        int low = high >= 0 ? HexDigit(text[at + 3]) : -1;
        if (low < 0) {
            return false;
        }
        out = (char)(high * 16 + low);
        at += 4;
        return true;
    }
    default:
        return false;
    }
    at += 2;
    return true;
}

// Turns the escaped text of --gt-reply/--gh-reply into the bytes to send.
bool ParseBytes(const char* text, std::string& bytes) {
    bytes.clear();
    size_t at = 0;
    while (text[at] != '\0') {
        if (text[at] == '\\' && text[at + 1] == '{') {
            // \{COUNT*C}
            char* end = nullptr;
            errno = 0;
            long count = strtol(text + at + 2, &end, 10);
            if (errno != 0 || end == text + at + 2 || *end != '*' || count < 0 || count > 1000000) {
                return false;
            }
            at = (size_t)(end + 1 - text);
            char c = 0;
            if (text[at] == '\0' || !ParseOne(text, at, c) || text[at] != '}') {
                return false;
            }
            ++at;
            bytes.append((size_t)count, c);
            continue;
        }
        char c = 0;
        if (!ParseOne(text, at, c)) {
            return false;
        }
        bytes.push_back(c);
    }
    return true;
}

int CommandIndex(const char* name) {
    for (int i = 0; KCommands[i].line; ++i) {
        if (strcasecmp(name, KCommands[i].line) == 0) {
            return i;
        }
    }
    return -1;
}

// Returns 0 and fills the configuration, or the exit status for a bad command line (-1 after
// --help).
int ParseCommandLine(int argc, char** argv, Config& config) {
    enum {
        KOptTemperature = 1000,
        KOptHumidity,
        KOptGtReply,
        KOptGhReply,
        KOptSilent,
        KOptDelay,
        KOptPieces,
        KOptGap,
        KOptHangupAfter,
        KOptCutAnswer,
        KOptFlood,
        KOptCookedStart,
        KOptLog,
        KOptSettings,
        KOptRealtime,
        KOptCom,
        KOptNoPort,
        KOptHold,
        KOptHelp,
    };
    const struct option KOptions[] = {
        {"temperature", required_argument, nullptr, KOptTemperature},
        {"humidity", required_argument, nullptr, KOptHumidity},
        {"gt-reply", required_argument, nullptr, KOptGtReply},
        {"gh-reply", required_argument, nullptr, KOptGhReply},
        {"silent", required_argument, nullptr, KOptSilent},
        {"delay", required_argument, nullptr, KOptDelay},
        {"pieces", required_argument, nullptr, KOptPieces},
        {"gap", required_argument, nullptr, KOptGap},
        {"hangup-after", required_argument, nullptr, KOptHangupAfter},
        {"cut-answer", required_argument, nullptr, KOptCutAnswer},
        {"flood", required_argument, nullptr, KOptFlood},
        {"cooked-start", no_argument, nullptr, KOptCookedStart},
        {"log", required_argument, nullptr, KOptLog},
        {"settings", required_argument, nullptr, KOptSettings},
        {"realtime", no_argument, nullptr, KOptRealtime},
        {"com", required_argument, nullptr, KOptCom},
        {"no-port", no_argument, nullptr, KOptNoPort},
        {"hold", no_argument, nullptr, KOptHold},
        {"help", no_argument, nullptr, KOptHelp},
        {nullptr, 0, nullptr, 0},
    };
    for (int i = 0; i < KCommandCount; ++i) {
        config.answer[i] = KCommands[i].defaultAnswer;
    }

    // "+": stop at the first word that is not an option; the command's own words stay untouched.
    int option;
    while ((option = getopt_long(argc, argv, "+", KOptions, nullptr)) != -1) {
        switch (option) {
        case KOptTemperature:
        case KOptHumidity:
            config.answer[option == KOptTemperature ? 0 : 1] = std::string(optarg) + "\r\n";
            break;
        case KOptGtReply:
        case KOptGhReply:
            if (!ParseBytes(optarg, config.answer[option == KOptGtReply ? 0 : 1])) {
                Complain("malformed escape in the answer \"%s\"", optarg);
                return KExitUsage;
            }
            break;
        case KOptSilent:
            if (strcasecmp(optarg, "all") == 0) {
                config.silent[0] = config.silent[1] = true;
            } else if (CommandIndex(optarg) >= 0) {
                config.silent[CommandIndex(optarg)] = true;
            } else {
                Complain("--silent takes GT, GH or all, not \"%s\"", optarg);
                return KExitUsage;
            }
            break;
        case KOptDelay:
        case KOptGap: {
            long& target = option == KOptDelay ? config.delayMs : config.gapMs;
            if (!ParseCount(optarg, 0, 3600000, target)) {
                Complain("bad number of milliseconds \"%s\"", optarg);
                return KExitUsage;
            }
            break;
        }
        case KOptPieces:
            if (!ParseCount(optarg, 1, 1000000, config.pieces)) {
                Complain("bad number of pieces \"%s\"", optarg);
                return KExitUsage;
            }
            break;
        case KOptHangupAfter:
            if (!ParseCount(optarg, 0, 1000000000, config.hangupAfter)) {
                Complain("bad number of commands \"%s\"", optarg);
                return KExitUsage;
            }
            break;
        case KOptCutAnswer:
            if (!ParseCount(optarg, 0, 1000000000, config.cutAnswer)) {
                Complain("bad number of bytes \"%s\"", optarg);
                return KExitUsage;
            }
            break;
        case KOptFlood:
            if (!ParseBytes(optarg, config.flood) || config.flood.empty()) {
                Complain("malformed or empty flood \"%s\"", optarg);
                return KExitUsage;
            }
            break;
        case KOptCookedStart:
            config.cookedStart = true;
            break;
        case KOptLog:
            config.logPath = optarg;
            break;
        case KOptSettings:
            config.settingsPath = optarg;
            break;
        case KOptRealtime:
            config.realtime = true;
            break;
        case KOptCom:
            if (!ParseCount(optarg, 1, 99, config.com)) {
                Complain("--com takes a port number from 1 to 99, not \"%s\"", optarg);
                return KExitUsage;
            }
            break;
        case KOptNoPort:
            config.noPort = true;
            break;
        case KOptHold:
            config.hold = true;
            break;
        case KOptHelp:
            fputs(KUsage, stdout);
            return -1;
        default:
            fputs(KUsage, stderr);
            return KExitUsage;
        }
    }

    bool runner = optind < argc && strcmp(argv[optind - 1], "--") == 0;
    if (optind < argc && !runner) {
        Complain("unexpected argument \"%s\" (a command follows \"--\")", argv[optind]);
        return KExitUsage;
    }
    if (runner) {
        config.command = argv + optind;
        if (config.com == 0 && !config.noPort) {
            Complain("%s", "a command needs --com N or --no-port");
            return KExitUsage;
        }
        if (config.noPort && (config.com != 0 || config.hold)) {
            Complain("%s", "--no-port excludes --com and --hold");
            return KExitUsage;
        }
    } else if (config.com != 0 || config.noPort || config.hold) {
        Complain("%s", "--com, --no-port and --hold need a command after \"--\"");
        return KExitUsage;
    }
    return 0;
}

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

// Creates the pty pair and our own hold on the slave; fills the slave's path.
bool OpenPty(Server& server, std::string& slavePath) {
    // Non-blocking: the serving loop waits in poll, where it also sees the command end.
    server.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (server.master < 0 || grantpt(server.master) != 0 || unlockpt(server.master) != 0) {
        Complain("cannot create a pseudo-terminal: %s", strerror(errno));
        return false;
    }
    char path[128];
    if (ptsname_r(server.master, path, sizeof path) != 0) {
        Complain("cannot name the pseudo-terminal: %s", strerror(errno));
        return false;
    }
    slavePath = path;
    server.slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (server.slave < 0 || !SetUpLine(server.slave, server.config->cookedStart)) {
        Complain("cannot set up the pseudo-terminal: %s", strerror(errno));
        return false;
    }
    return true;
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

// Writes the line settings as the client left them, one "name=value" per line.
void WriteSettings(Server& server) {
    if (server.settingsWritten || server.config->settingsPath.empty() || server.slave < 0) {
        return;
    }
    server.settingsWritten = true;
    struct termios2 line;
    if (ioctl(server.slave, TCGETS2, &line) != 0) {
        Complain("cannot read the line settings: %s", strerror(errno));
        return;
    }
    FILE* file = fopen(server.config->settingsPath.c_str(), "w");
    if (!file) {
        Complain("cannot write %s", server.config->settingsPath.c_str());
        return;
    }
    const tcflag_t i = line.c_iflag;
    const tcflag_t o = line.c_oflag;
    const tcflag_t l = line.c_lflag;
    const tcflag_t c = line.c_cflag;
    const char* parity = "none";
    if (c & PARENB) {
        if (c & CMSPAR) {
            parity = (c & PARODD) ? "mark" : "space";
        } else {
            parity = (c & PARODD) ? "odd" : "even";
        }
    }
    int dataBits = 8;
    switch (c & CSIZE) {
    case CS5:
        dataBits = 5;
        break;
    case CS6:
        dataBits = 6;
        break;
    case CS7:
        dataBits = 7;
        break;
    default:
        break;
    }
    // The settings cfmakeraw clears or sets: no line editing, no signals, no echo, no mapping
    // of CR and LF either way, 8 clean data bits.
    bool raw = !(i & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON)) &&
               !(o & OPOST) && !(l & (ECHO | ECHONL | ICANON | ISIG | IEXTEN)) &&
               (c & CSIZE) == CS8 && !(c & PARENB);
    fprintf(file, "speed=%u\n", (unsigned)line.c_ospeed);
    fprintf(file, "ispeed=%u\n", (unsigned)line.c_ispeed);
    fprintf(file, "custom_rate=%s\n", (c & CBAUD) == BOTHER ? "yes" : "no");
    fprintf(file, "data_bits=%d\n", dataBits);
    fprintf(file, "parity=%s\n", parity);
    fprintf(file, "stop_bits=%d\n", (c & CSTOPB) ? 2 : 1);
    fprintf(file, "raw=%s\n", raw ? "yes" : "no");
    for (const FlagRow* row = KFlagReport; row->name; ++row) {
        tcflag_t flags = row->field == KInput    ? i
                         : row->field == KOutput ? o
                         : row->field == KLocal  ? l
                                                 : c;
        fprintf(file, "%s=%s\n", row->name, (flags & row->bit) ? "on" : "off");
    }
    fprintf(file, "vmin=%u\n", (unsigned)line.c_cc[VMIN]);
    fprintf(file, "vtime=%u\n", (unsigned)line.c_cc[VTIME]);
    fclose(file);
}

// Waits ms milliseconds, cut short when the command ends. False when it has ended.
bool WaitMs(Server& server, long ms) {
    if (server.childFd < 0) {
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR && !gStop) {
        }
        return !gStop;
    }
    struct pollfd child = {server.childFd, POLLIN, 0};
    int ready = poll(&child, 1, (int)ms);
    if (ready > 0) {
        server.childGone = true;
    }
    return !server.childGone;
}

// Writes to the log file.
void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t put = write(fd, data, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        data += put;
        length -= (size_t)put;
    }
}

// Writes to the (non-blocking) master. A client that reads no more fills the pty's buffer; the
// wait for room then ends with the command, so a large answer never blocks the simulator.
void SendBytes(Server& server, const char* data, size_t length) {
    while (length > 0 && !gStop) {
        ssize_t put = write(server.master, data, length);
        if (put > 0) {
            data += put;
            length -= (size_t)put;
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put == 0 || errno != EAGAIN) {
            return; // hung up: nothing more to tell
        }
        struct pollfd watch[2] = {{server.master, POLLOUT, 0}, {server.childFd, POLLIN, 0}};
        if (poll(watch, server.childFd >= 0 ? 2 : 1, -1) > 0 && (watch[1].revents & POLLIN)) {
            server.childGone = true;
            return;
        }
    }
}

void HangUp(Server& server) {
    close(server.master);
    close(server.slave);
    server.master = server.slave = -1;
    server.hungUp = true;
}

void SendAnswer(Server& server, int command) {
    const Config& config = *server.config;
    const std::string& answer = config.answer[command];
    if (config.delayMs > 0 && !WaitMs(server, config.delayMs)) {
        return;
    }
    if (config.cutAnswer >= 0) {
        // A sensor that dies while it answers.
        SendBytes(server, answer.data(), std::min(answer.size(), (size_t)config.cutAnswer));
        HangUp(server);
        return;
    }
    // n pieces of nearly equal size, the longer ones first.
    size_t pieces = (size_t)config.pieces;
    size_t sent = 0;
    for (size_t piece = 0; piece < pieces; ++piece) {
        size_t size = answer.size() / pieces + (piece < answer.size() % pieces ? 1 : 0);
        if (piece > 0 && !WaitMs(server, config.gapMs)) {
            return;
        }
        SendBytes(server, answer.data() + sent, size);
        sent += size;
    }
}

bool HangUpDue(const Server& server) {
    return server.config->hangupAfter >= 0 && server.commands >= server.config->hangupAfter;
}

// Takes received bytes: logs them and answers each complete command line (when answer is set).
void Feed(Server& server, const char* data, size_t length, bool answer) {
    if (server.logFd >= 0) {
        WriteAll(server.logFd, data, length);
    }
    if (answer && HangUpDue(server)) {
        HangUp(server);
        return;
    }
    server.pending.append(data, length);
    size_t end;
    while ((end = server.pending.find('\n')) != std::string::npos) {
        std::string line = server.pending.substr(0, end);
        server.pending.erase(0, end + 1);
        int command = -1;
        for (int i = 0; KCommands[i].line; ++i) {
            if (line == KCommands[i].line) {
                command = i;
            }
        }
        if (command < 0) {
            continue; // a lone line feed, or a line that is no command: no answer
        }
        if (answer && HangUpDue(server)) {
            HangUp(server);
            return;
        }
        ++server.commands;
        WriteSettings(server);
        if (answer && !server.config->silent[command]) {
            SendAnswer(server, command);
            if (server.childGone || server.hungUp) {
                return;
            }
        }
    }
}

// Takes what the command sent before it ended: logged, not answered.
void Drain(Server& server) {
    if (server.hungUp) {
        return;
    }
    char buffer[4096];
    ssize_t got;
    while ((got = read(server.master, buffer, sizeof buffer)) > 0) {
        Feed(server, buffer, (size_t)got, false);
    }
}

// Fills what room the port has with the flood pattern, continuing where the last write stopped.
void SendFlood(Server& server) {
    const std::string& pattern = server.config->flood;
    char chunk[4096];
    for (size_t i = 0; i < sizeof chunk; ++i) {
        chunk[i] = pattern[(server.floodAt + i) % pattern.size()];
    }
    ssize_t put = write(server.master, chunk, sizeof chunk);
    if (put > 0) {
        server.floodAt = (server.floodAt + (size_t)put) % pattern.size();
    }
}

// Serves the pty until the command ends (runner) or a stop signal arrives (standalone).
void Serve(Server& server) {
    char buffer[4096];
    while (!server.childGone && !gStop) {
        struct pollfd watch[2];
        nfds_t count = 0;
        const bool flooding = !server.config->flood.empty();
        if (!server.hungUp) {
            watch[count++] = {server.master, (short)(POLLIN | (flooding ? POLLOUT : 0)), 0};
        }
        if (server.childFd >= 0) {
            watch[count++] = {server.childFd, POLLIN, 0};
        }
        if (count == 0) {
            return; // hung up with nobody to wait for
        }
        if (poll(watch, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Complain("poll failed: %s", strerror(errno));
            return;
        }
        if (!server.hungUp && (watch[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(server.master, buffer, sizeof buffer);
            if (got > 0) {
                Feed(server, buffer, (size_t)got, true);
            } else if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EIO) {
                Complain("reading the pty failed: %s", strerror(errno));
                return;
            }
            // EIO would mean that no slave is open; ours always is, so it is only passing.
        }
        if (flooding && !server.hungUp && (watch[0].revents & POLLOUT)) {
            SendFlood(server);
        }
        if (server.childFd >= 0 && (watch[count - 1].revents & POLLIN)) {
            server.childGone = true;
        }
    }
}

bool WriteText(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool done = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return done;
}

// A private mount namespace: a plain one where we may mount (root), otherwise inside a new user
// namespace that maps our own ids. Returns 0 or the errno.
int EnterNamespace() {
    if (unshare(CLONE_NEWNS) == 0) {
        return 0;
    }
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return errno;
    }
    char map[64];
    WriteText("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "%u %u 1\n", (unsigned)uid, (unsigned)uid);
    if (!WriteText("/proc/self/uid_map", map)) {
        return errno ? errno : EPERM;
    }
    snprintf(map, sizeof map, "%u %u 1\n", (unsigned)gid, (unsigned)gid);
    if (!WriteText("/proc/self/gid_map", map)) {
        return errno ? errno : EPERM;
    }
    return 0;
}

// Reports a failure of the child to the runner through the pipe and ends the child.
[[noreturn]] void ChildFail(int reportFd, int status, const char* what, int error) {
    char message[512];
    int length = snprintf(message, sizeof message, "%c%s: %s", (char)status, what, strerror(error));
    if (length > (int)sizeof message - 1) {
        length = (int)sizeof message - 1;
    }
    ssize_t ignored = write(reportFd, message, (size_t)length);
    (void)ignored;
    _exit(status);
}

// Creates an empty file at path and binds the file behind descriptor fd over it.
bool BindNode(int fd, const char* path) {
    int node = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (node < 0) {
        return false;
    }
    close(node);
    char source[64];
    snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
    return mount(source, path, nullptr, MS_BIND, nullptr) == 0;
}

// The command's side: a private /dev, then exec. Never returns.
[[noreturn]] void RunChild(const Config& config, const std::string& slavePath, int reportFd) {
    int error = EnterNamespace();
    if (error != 0) {
        ChildFail(reportFd, KExitNoNamespace, "cannot create a private mount namespace", error);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ChildFail(reportFd, KExitNoNamespace, "cannot make the mounts private", errno);
    }

    // Sources of the binds, opened inside the new namespace (a descriptor from outside it
    // cannot be bound here) and before the tmpfs hides them.
    struct NodeRow {
        const char* source;
        const char* target;
    };
    char portPath[32] = "";
    if (!config.noPort) {
        snprintf(portPath, sizeof portPath, "/dev/ttyS%ld", config.com - 1);
    }
    const NodeRow KNodes[] = {
        {"/dev/null", "/dev/null"},
        {"/dev/zero", "/dev/zero"},
        {"/dev/full", "/dev/full"},
        {"/dev/random", "/dev/random"},
        {"/dev/urandom", "/dev/urandom"},
        // Without a port this row ends the table early.
        {config.noPort ? nullptr : slavePath.c_str(), portPath},
        {nullptr, nullptr},
    };
    int sources[8];
    int nodeCount = 0;
    for (const NodeRow* row = KNodes; row->source; ++row, ++nodeCount) {
        sources[nodeCount] = open(row->source, O_PATH | O_CLOEXEC);
        if (sources[nodeCount] < 0) {
            ChildFail(reportFd, KExitSetup, row->source, errno);
        }
    }

    if (mount("climora-sim", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0) {
        ChildFail(reportFd, KExitNoNamespace, "cannot mount a tmpfs on /dev", errno);
    }
    for (int n = 0; n < nodeCount; ++n) {
        if (!BindNode(sources[n], KNodes[n].target)) {
            ChildFail(reportFd, KExitSetup, KNodes[n].target, errno);
        }
        close(sources[n]);
    }

    // A pts instance of its own (none of the machine's terminals), shared memory, fd links.
    mkdir("/dev/pts", 0755);
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") == 0) {
        if (symlink("pts/ptmx", "/dev/ptmx") != 0) {
            ChildFail(reportFd, KExitSetup, "/dev/ptmx", errno);
        }
    }
    mkdir("/dev/shm", 01777);
    if (mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        ChildFail(reportFd, KExitSetup, "/dev/shm", errno);
    }
    const NodeRow KLinks[] = {
        {"/proc/self/fd", "/dev/fd"},
        {"/proc/self/fd/0", "/dev/stdin"},
        {"/proc/self/fd/1", "/dev/stdout"},
        {"/proc/self/fd/2", "/dev/stderr"},
        {nullptr, nullptr},
    };
    for (const NodeRow* row = KLinks; row->source; ++row) {
        if (symlink(row->source, row->target) != 0) {
            ChildFail(reportFd, KExitSetup, row->target, errno);
        }
    }

    if (config.hold) {
        // Inherited by the command (no close-on-exec), so the lock lasts as long as it runs.
        int held = open(portPath, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0) {
            ChildFail(reportFd, KExitSetup, "cannot hold the port", errno);
        }
    }

    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(config.command[0], config.command);
    ChildFail(reportFd, KExitNotRun, config.command[0], errno);
}

int OpenRecords(Server& server) {
    const Config& config = *server.config;
    if (!config.logPath.empty()) {
        server.logFd = open(config.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (server.logFd < 0) {
            Complain("cannot write the log: %s", strerror(errno));
            return KExitSetup;
        }
    }
    if (!config.settingsPath.empty() && unlink(config.settingsPath.c_str()) != 0 &&
        errno != ENOENT) {
        Complain("cannot replace the settings file: %s", strerror(errno));
        return KExitSetup;
    }
    return 0;
}

void GoRealtime(const Config& config) {
    if (!config.realtime) {
        return;
    }
    struct sched_param priority;
    memset(&priority, 0, sizeof priority);
    priority.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority) != 0) {
        Complain("no real-time priority: %s", strerror(errno));
    }
}

int RunCommand(Server& server, const std::string& slavePath) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        Complain("cannot create a pipe: %s", strerror(errno));
        return KExitSetup;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        Complain("cannot fork: %s", strerror(errno));
        return KExitSetup;
    }
    if (child == 0) {
        close(report[0]);
        RunChild(*server.config, slavePath, report[1]);
    }
    close(report[1]);

    // The pipe closes on a successful exec; otherwise it carries the status and the reason.
    char message[512];
    ssize_t got;
    size_t length = 0;
    while ((got = read(report[0], message + length, sizeof message - 1 - length)) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        length += (size_t)got;
    }
    close(report[0]);
    if (length > 0) {
        message[length] = '\0';
        waitpid(child, nullptr, 0);
        Complain("%s", message + 1);
        return (unsigned char)message[0];
    }

    server.childFd = (int)syscall(SYS_pidfd_open, child, 0);
    if (server.childFd < 0) {
        Complain("cannot watch the command: %s", strerror(errno));
    }
    GoRealtime(*server.config);
    Serve(server);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    Drain(server);
    WriteSettings(server);
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int RunStandalone(Server& server, const std::string& slavePath) {
    struct sigaction stop;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = OnStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    printf("%s\n", slavePath.c_str());
    fflush(stdout);
    GoRealtime(*server.config);
    Serve(server);
    WriteSettings(server);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Config config;
    int status = ParseCommandLine(argc, argv, config);
    if (status != 0) {
        return status < 0 ? 0 : status;
    }
    signal(SIGPIPE, SIG_IGN);

    Server server;
    server.config = &config;
    std::string slavePath;
    if (!OpenPty(server, slavePath)) {
        return KExitSetup;
    }
    status = OpenRecords(server);
    if (status != 0) {
        return status;
    }
    status = config.command ? RunCommand(server, slavePath) : RunStandalone(server, slavePath);
    if (server.logFd >= 0) {
        close(server.logFd);
    }
    return status;
}
