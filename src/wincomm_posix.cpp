// climora's serial-port layer on POSIX terminals (termios), with the meaning each call has in
// wincomm.h. A port is a file descriptor held in a slot of a small static table; a HANDLE points
// at its slot. The descriptor is non-blocking throughout: reads and writes wait in poll/ppoll,
// which gives the read time-outs their Win32 meaning at sub-millisecond resolution (the termios
// VTIME would only count tenths of a second).
#include "wincomm.h"
#include "wincomm_posix_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// Terminal attributes. Linux uses termios2 through ioctl, the only way to set a rate that has no
// B constant (14400, 28800); other systems use plain termios with the standard rates.

#ifdef __linux__
typedef tcflag_t SpeedCode;
#else
typedef speed_t SpeedCode;
#endif

struct SpeedEntry {
    const char* name;
    DWORD rate;
    SpeedCode code;
};

// The rates that have a B constant on this system.
const SpeedEntry KSpeedTable[] = {
    {"50", 50, B50},
    {"75", 75, B75},
    {"110", 110, B110},
    {"134", 134, B134},
    {"150", 150, B150},
    {"200", 200, B200},
    {"300", 300, B300},
    {"600", 600, B600},
    {"1200", 1200, B1200},
    {"1800", 1800, B1800},
    {"2400", 2400, B2400},
    {"4800", 4800, B4800},
    {"9600", 9600, B9600},
    {"19200", 19200, B19200},
    {"38400", 38400, B38400},
#ifdef B57600
    {"57600", 57600, B57600},
#endif
#ifdef B115200
    {"115200", 115200, B115200},
#endif
#ifdef B230400
    {"230400", 230400, B230400},
#endif
#ifdef B460800
    {"460800", 460800, B460800},
#endif
#ifdef B500000
    {"500000", 500000, B500000},
#endif
#ifdef B576000
    {"576000", 576000, B576000},
#endif
#ifdef B921600
    {"921600", 921600, B921600},
#endif
#ifdef B1000000
    {"1000000", 1000000, B1000000},
#endif
#ifdef B1152000
    {"1152000", 1152000, B1152000},
#endif
#ifdef B1500000
    {"1500000", 1500000, B1500000},
#endif
#ifdef B2000000
    {"2000000", 2000000, B2000000},
#endif
#ifdef B2500000
    {"2500000", 2500000, B2500000},
#endif
#ifdef B3000000
    {"3000000", 3000000, B3000000},
#endif
#ifdef B3500000
    {"3500000", 3500000, B3500000},
#endif
#ifdef B4000000
    {"4000000", 4000000, B4000000},
#endif
    {nullptr, 0, 0},
};

const SpeedEntry* SpeedByRate(DWORD rate) {
    for (const SpeedEntry* row = KSpeedTable; row->name; ++row) {
        if (row->rate == rate) {
            return row;
        }
    }
    return nullptr;
}

const SpeedEntry* SpeedByCode(SpeedCode code) {
    for (const SpeedEntry* row = KSpeedTable; row->name; ++row) {
        if (row->code == code) {
            return row;
        }
    }
    return nullptr;
}

DWORD HighestStandardRate() {
    DWORD highest = 0;
    for (const SpeedEntry* row = KSpeedTable; row->name; ++row) {
        highest = row->rate > highest ? row->rate : highest;
    }
    return highest;
}

#ifdef __linux__

bool ReadTerm(int fd, TermState* term) {
    return ioctl(fd, TCGETS2, term) == 0;
}

bool WriteTerm(int fd, const TermState* term) {
    return ioctl(fd, TCSETS2, term) == 0;
}

bool FlushQueue(int fd, int queue) {
    return ioctl(fd, TCFLSH, queue) == 0;
}

DWORD TermRate(const TermState* term) {
    const SpeedEntry* row = SpeedByCode(term->c_cflag & CBAUD);
    return row ? row->rate : term->c_ospeed;
}

// A rate with a B constant goes in as that constant (every driver knows those); any other as
// BOTHER with the number itself, which the driver may refuse. The input rate follows the output
// rate (CIBAUD 0).
bool SetTermRate(TermState* term, DWORD rate) {
    const SpeedEntry* row = SpeedByRate(rate);
    term->c_cflag &= ~(CBAUD | CIBAUD);
    term->c_cflag |= row ? row->code : BOTHER;
    term->c_ispeed = rate;
    term->c_ospeed = rate;
    return true;
}

#else

bool ReadTerm(int fd, TermState* term) {
    return tcgetattr(fd, term) == 0;
}

bool WriteTerm(int fd, const TermState* term) {
    return tcsetattr(fd, TCSANOW, term) == 0;
}

bool FlushQueue(int fd, int queue) {
    return tcflush(fd, queue) == 0;
}

DWORD TermRate(const TermState* term) {
    const SpeedEntry* row = SpeedByCode(cfgetospeed(term));
    return row ? row->rate : 0;
}

bool SetTermRate(TermState* term, DWORD rate) {
    const SpeedEntry* row = SpeedByRate(rate);
    return row && cfsetspeed(term, row->code) == 0;
}

#endif

// The frame and flow bits that a driver may quietly refuse; they are checked after every change.
const tcflag_t KCheckedCflags = CSIZE | PARENB | PARODD | CSTOPB
#ifdef CMSPAR
                                | CMSPAR
#endif
#ifdef CRTSCTS
                                | CRTSCTS
#endif
    ;
const tcflag_t KCheckedIflags = IXON | IXOFF | INPCK;

// Raw binary mode: bytes pass both ways untouched, no echo, no line editing, no signals, no
// CR/LF translation; the receiver is on and the carrier line is ignored. The flags that the DCB
// governs (IXON, IXOFF, INPCK and the frame) are left alone.
void MakeRaw(TermState* term) {
    term->c_iflag &=
        ~(IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | IMAXBEL);
#ifdef IUCLC
    term->c_iflag &= ~IUCLC;
#endif
    term->c_oflag &= ~OPOST;
    term->c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    term->c_cflag |= CREAD | CLOCAL;
    term->c_cc[VMIN] = 1;
    term->c_cc[VTIME] = 0;
}

// Whether the driver took what was asked: the checked bits exactly, the rate within 2 % (a
// driver may report the rate its divisor really gives, which a UART line tolerates).
bool TermTaken(const TermState* wanted, const TermState* got) {
    if ((wanted->c_cflag & KCheckedCflags) != (got->c_cflag & KCheckedCflags) ||
        (wanted->c_iflag & KCheckedIflags) != (got->c_iflag & KCheckedIflags)) {
        return false;
    }
    uint64_t want = TermRate(wanted);
    uint64_t have = TermRate(got);
    uint64_t difference = want > have ? want - have : have - want;
    return difference * 50 <= want;
}

tcflag_t DataBitsFlag(BYTE byteSize) {
    switch (byteSize) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

BYTE DataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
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

// False for a parity code this system cannot express.
bool ParityFlags(BYTE parity, tcflag_t* flags) {
    switch (parity) {
    case NOPARITY:
        *flags = 0;
        return true;
    case ODDPARITY:
        *flags = PARENB | PARODD;
        return true;
    case EVENPARITY:
        *flags = PARENB;
        return true;
#ifdef CMSPAR
    case MARKPARITY: // stick parity: PARODD selects a parity bit of 1
        *flags = PARENB | CMSPAR | PARODD;
        return true;
    case SPACEPARITY:
        *flags = PARENB | CMSPAR;
        return true;
#endif
    default:
        return false;
    }
}

BYTE ParityOf(tcflag_t cflag) {
    if (!(cflag & PARENB)) {
        return NOPARITY;
    }
#ifdef CMSPAR
    if (cflag & CMSPAR) {
        return (cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    }
#endif
    return (cflag & PARODD) ? ODDPARITY : EVENPARITY;
}

// As Windows has it: 1.5 stop bits exist only with 5 data bits, 2 only with 6 to 8. termios has
// one flag for both; a UART sends 1.5 stop bits for CSTOPB with 5 data bits.
bool StopBitsValid(BYTE stopBits, BYTE byteSize) {
    switch (stopBits) {
    case ONESTOPBIT:
        return true;
    case ONE5STOPBITS:
        return byteSize == 5;
    case TWOSTOPBITS:
        return byteSize != 5;
    default:
        return false;
    }
}

// What a DCB asks for that this layer has no way to do, whatever the device.
bool DcbSupported(const DCB* dcb) {
    if (dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 ||
        !StopBitsValid(dcb->StopBits, dcb->ByteSize)) {
        return false;
    }
    // Linux has no DSR-driven flow control nor DSR-gated input, no DTR handshake, no RTS toggle.
    if (dcb->fOutxDsrFlow || dcb->fDsrSensitivity || dcb->fDtrControl == DTR_CONTROL_HANDSHAKE ||
        dcb->fDtrControl > DTR_CONTROL_HANDSHAKE || dcb->fRtsControl == RTS_CONTROL_TOGGLE) {
        return false;
    }
#ifndef CRTSCTS
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) {
        return false;
    }
#endif
    // One character cannot both stop and restart the flow.
    return !((dcb->fOutX || dcb->fInX) && dcb->XonChar == dcb->XoffChar);
}

// ---------------------------------------------------------------------------------------------
// Port slots. Each open port takes one; a HANDLE is the address of its slot.

struct PortSlot {
    bool used;
    int fd;
    COMMTIMEOUTS timeouts;
    DWORD dtrControl; // DTR_CONTROL_ENABLE or _DISABLE, as last set (termios does not hold it)
    DWORD rtsControl; // RTS_CONTROL_ENABLE, _DISABLE or _HANDSHAKE, as last set
};

PortSlot gSlots[8];
const size_t KSlotCount = sizeof gSlots / sizeof gSlots[0];

// The live slot a handle points at, or null for anything else (INVALID_HANDLE_VALUE, a closed
// port, a stray pointer). Compared as integers: the handle may point anywhere.
PortSlot* SlotOf(HANDLE handle) {
    uintptr_t at = (uintptr_t)handle;
    uintptr_t first = (uintptr_t)&gSlots[0];
    if (at < first || (at - first) % sizeof(PortSlot) != 0 ||
        (at - first) / sizeof(PortSlot) >= KSlotCount) {
        return nullptr;
    }
    PortSlot* slot = &gSlots[(at - first) / sizeof(PortSlot)];
    return slot->used ? slot : nullptr;
}

PortSlot* FreeSlot() {
    for (size_t i = 0; i < KSlotCount; ++i) {
        if (!gSlots[i].used) {
            return &gSlots[i];
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Modem lines.

// Whether an ioctl failed only because the device has no modem lines (a pseudo-terminal).
bool NoModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

bool SetLine(int fd, int line, bool raise) {
    return ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &line) == 0;
}

// For SetCommState: a device without modem lines is no failure there.
bool SetLineIfPresent(int fd, int line, bool raise) {
    return SetLine(fd, line, raise) || NoModemLines(errno);
}

// ---------------------------------------------------------------------------------------------
// Time, in nanoseconds of CLOCK_MONOTONIC.

typedef int64_t Nanos;
const Nanos KNanosPerMilli = 1000000;
const Nanos KNever = INT64_MAX;
// Waits beyond about 31 years count as "no limit"; it keeps the arithmetic far from overflow.
const uint64_t KLongestWaitMs = 1000000000000ull;

Nanos Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (Nanos)now.tv_sec * 1000000000 + now.tv_nsec;
}

Nanos AfterMs(Nanos start, uint64_t ms) {
    return ms > KLongestWaitMs ? KNever : start + (Nanos)ms * KNanosPerMilli;
}

// Waits until fd is ready for events or deadline passes. The returned revents are 0 on time-out
// and on an interrupting signal (the caller looks at the clock again); -1 on a real failure.
int WaitFd(int fd, short events, Nanos deadline) {
    pollfd watch;
    watch.fd = fd;
    watch.events = events;
    watch.revents = 0;
    int ready;
    if (deadline == KNever) {
        ready = poll(&watch, 1, -1);
    } else {
        Nanos left = deadline - Now();
        left = left > 0 ? left : 0;
#ifdef __linux__
        timespec wait;
        wait.tv_sec = (time_t)(left / 1000000000);
        wait.tv_nsec = (long)(left % 1000000000);
        ready = ppoll(&watch, 1, &wait, nullptr);
#else
        // Rounded up, so that a wait never ends before its deadline.
        Nanos ms = (left + KNanosPerMilli - 1) / KNanosPerMilli;
        ready = poll(&watch, 1, ms > INT32_MAX ? INT32_MAX : (int)ms);
#endif
    }
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    return ready == 0 ? 0 : watch.revents;
}

// ---------------------------------------------------------------------------------------------
// Reading.

// When a read ends, from the time-outs and the size asked for.
struct ReadPlan {
    Nanos deadline;    // the total time-out, or KNever
    Nanos interval;    // longest gap after a byte, or KNever
    bool endOnAnyByte; // return as soon as anything has arrived
};

ReadPlan PlanRead(const COMMTIMEOUTS* t, DWORD toRead, Nanos start) {
    ReadPlan plan;
    plan.deadline = KNever;
    plan.interval = KNever;
    plan.endOnAnyByte = false;
    DWORD interval = t->ReadIntervalTimeout;
    DWORD multiplier = t->ReadTotalTimeoutMultiplier;
    DWORD constant = t->ReadTotalTimeoutConstant;
    if (interval == MAXDWORD && multiplier == 0 && constant == 0) {
        plan.deadline = start; // what is there already, at once
        return plan;
    }
    if (interval == MAXDWORD && multiplier == MAXDWORD && constant > 0 && constant < MAXDWORD) {
        plan.deadline = AfterMs(start, constant); // the first bytes, or nothing after constant
        plan.endOnAnyByte = true;
        return plan;
    }
    uint64_t total = (uint64_t)multiplier * toRead + constant; // cannot overflow 64 bits
    if (total > 0) {
        plan.deadline = AfterMs(start, total);
    }
    if (interval > 0) {
        plan.interval = AfterMs(0, interval);
    }
    return plan;
}

enum ReadState { KReadMore, KReadHangUp };

// Takes what the input queue holds, up to room bytes, into buffer; adds the count to *got.
// KReadHangUp for a hang-up or an I/O error (read() giving 0 on a terminal means hang-up).
ReadState TakeInput(int fd, unsigned char* buffer, DWORD room, DWORD* got) {
    while (*got < room) {
        ssize_t n = read(fd, buffer + *got, room - *got);
        if (n > 0) {
            *got += (DWORD)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return KReadMore;
        } else {
            return KReadHangUp;
        }
    }
    return KReadMore;
}

// ---------------------------------------------------------------------------------------------
// Opening.

// Exclusive use: flock keeps out every other process that locks the port (root included);
// TIOCEXCL also keeps out programs that do not lock, except root. A device that is no terminal
// takes no TIOCEXCL; GetCommState tells the caller about that.
bool TakeExclusive(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        flock(fd, LOCK_UN);
        return false;
    }
    return true;
}

// A Windows port is always binary, so the port is raw from the start, before any SetCommState:
// a cooked terminal would echo what the device sends back to it. XON/XOFF goes too: Linux
// switches it on for every new terminal, and it would swallow bytes 0x11 and 0x13 of a binary
// protocol; a DCB can ask for it again. Rate and frame stay as they were. Nothing to do for a
// device that is no terminal.
bool StartRaw(int fd) {
    TermState term;
    if (!ReadTerm(fd, &term)) {
        return errno == ENOTTY || errno == EINVAL;
    }
    MakeRaw(&term);
    term.c_iflag &= ~(IXON | IXOFF);
    return WriteTerm(fd, &term);
}

// Opening a tty raises DTR and RTS; where the lines can be read, the real state counts.
void InitLineModes(PortSlot* slot) {
    slot->dtrControl = DTR_CONTROL_ENABLE;
    slot->rtsControl = RTS_CONTROL_ENABLE;
    int lines = 0;
    if (ioctl(slot->fd, TIOCMGET, &lines) == 0) {
        slot->dtrControl = (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        slot->rtsControl = (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
}

int OpenNoInterrupt(const char* path) {
    int fd;
    do {
        // O_NONBLOCK: do not wait for carrier; reads and writes wait in poll instead.
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A standard stream closed by the caller leaves descriptor 0, 1 or 2 free; the port must not
    // take its place, or what the program prints would go to the device.
    if (fd >= 0 && fd <= 2) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = high;
    }
    return fd;
}

// Undoes TakeExclusive and closes. The descriptor is gone after close() even when it reports
// an error; EINTR is no failure.
bool ReleasePort(int fd) {
    ioctl(fd, TIOCNXCL); // the next user need not be root to open the port
    flock(fd, LOCK_UN);
    return close(fd) == 0 || errno == EINTR;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Internals shared with the layer's tests.

bool PortPathFromName(const char* name, char* path, size_t capacity) {
    if (!name || !path) {
        return false;
    }
    if (strncmp(name, "\\\\.\\", 4) == 0) {
        name += 4;
    }
    if (strncmp(name, "COM", 3) != 0) {
        return false;
    }
    const char* digits = name + 3;
    if (digits[0] < '1' || digits[0] > '9') {
        return false;
    }
    int number = digits[0] - '0';
    if (digits[1] != '\0') {
        if (digits[1] < '0' || digits[1] > '9' || digits[2] != '\0') {
            return false;
        }
        number = number * 10 + (digits[1] - '0');
    }
    int length = snprintf(path, capacity, "/dev/ttyS%d", number - 1);
    return length > 0 && (size_t)length < capacity;
}

HANDLE OpenPortPath(const char* path) {
    PortSlot* slot = FreeSlot();
    if (!slot || !path) {
        return INVALID_HANDLE_VALUE;
    }
    int fd = OpenNoInterrupt(path);
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    if (!TakeExclusive(fd)) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (!StartRaw(fd)) {
        ReleasePort(fd);
        return INVALID_HANDLE_VALUE;
    }
    memset(slot, 0, sizeof *slot); // time-outs all 0: a read waits for all its bytes
    slot->fd = fd;
    InitLineModes(slot);
    slot->used = true;
    return slot;
}

bool DcbToTerm(const DCB* dcb, TermState* term) {
    tcflag_t parity = 0;
    if (!DcbSupported(dcb) || !ParityFlags(dcb->Parity, &parity) ||
        !SetTermRate(term, dcb->BaudRate)) {
        return false;
    }
    MakeRaw(term);
    term->c_cflag &= ~KCheckedCflags;
    term->c_cflag |= DataBitsFlag(dcb->ByteSize) | parity;
    if (dcb->StopBits != ONESTOPBIT) {
        term->c_cflag |= CSTOPB;
    }
#ifdef CRTSCTS
    // Linux's hardware flow works both ways at once: CTS holds output, RTS tells the device.
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) {
        term->c_cflag |= CRTSCTS;
    }
#endif
    term->c_iflag &= ~KCheckedIflags;
    term->c_iflag |= (dcb->fOutX ? IXON : 0) | (dcb->fInX ? IXOFF : 0) | (dcb->fParity ? INPCK : 0);
    term->c_cc[VSTART] = (unsigned char)dcb->XonChar;
    term->c_cc[VSTOP] = (unsigned char)dcb->XoffChar;
    return true;
}

void TermToDcb(const TermState* term, DWORD dtrControl, DWORD rtsControl, DCB* dcb) {
    bool hardwareFlow = false;
#ifdef CRTSCTS
    hardwareFlow = (term->c_cflag & CRTSCTS) != 0;
#endif
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = TermRate(term);
    dcb->fBinary = 1;
    dcb->fParity = (term->c_iflag & INPCK) != 0;
    dcb->fOutxCtsFlow = hardwareFlow;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = dtrControl;
    dcb->fDsrSensitivity = 0;
    dcb->fOutX = (term->c_iflag & IXON) != 0;
    dcb->fInX = (term->c_iflag & IXOFF) != 0;
    dcb->fRtsControl = hardwareFlow ? RTS_CONTROL_HANDSHAKE : rtsControl;
    dcb->ByteSize = DataBitsOf(term->c_cflag);
    dcb->Parity = ParityOf(term->c_cflag);
    dcb->StopBits = !(term->c_cflag & CSTOPB) ? ONESTOPBIT
                    : dcb->ByteSize == 5      ? ONE5STOPBITS
                                              : TWOSTOPBITS;
    dcb->XonChar = (char)term->c_cc[VSTART];
    dcb->XoffChar = (char)term->c_cc[VSTOP];
}

// ---------------------------------------------------------------------------------------------
// The calls of wincomm.h.

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD,
                   HANDLE) {
    // The name reaches the file system only as the path built here from its number.
    char path[16];
    if (creation != OPEN_EXISTING || !PortPathFromName(name, path, sizeof path)) {
        return INVALID_HANDLE_VALUE;
    }
    return OpenPortPath(path);
}

BOOL GetCommState(HANDLE h, LPDCB dcb) {
    PortSlot* slot = SlotOf(h);
    TermState term;
    if (!slot || !dcb || !ReadTerm(slot->fd, &term)) {
        return 0;
    }
    TermToDcb(&term, slot->dtrControl, slot->rtsControl, dcb);
    return 1;
}

// All or nothing: the new attributes are checked after they are set (a driver takes what it
// can and says nothing about the rest) and the old ones are put back if anything is missing.
BOOL SetCommState(HANDLE h, LPDCB dcb) {
    PortSlot* slot = SlotOf(h);
    TermState before;
    if (!slot || !dcb || !ReadTerm(slot->fd, &before)) {
        return 0;
    }
    TermState wanted = before;
    if (!DcbToTerm(dcb, &wanted) || !WriteTerm(slot->fd, &wanted)) {
        return 0;
    }
    TermState now;
    if (!ReadTerm(slot->fd, &now) || !TermTaken(&wanted, &now)) {
        WriteTerm(slot->fd, &before);
        return 0;
    }

    // Under RTS handshake the driver owns RTS.
    bool dtrUp = dcb->fDtrControl == DTR_CONTROL_ENABLE;
    bool setRts = dcb->fRtsControl != RTS_CONTROL_HANDSHAKE;
    bool rtsUp = dcb->fRtsControl == RTS_CONTROL_ENABLE;
    if (!SetLineIfPresent(slot->fd, TIOCM_DTR, dtrUp)) {
        WriteTerm(slot->fd, &before);
        return 0;
    }
    if (setRts && !SetLineIfPresent(slot->fd, TIOCM_RTS, rtsUp)) {
        SetLine(slot->fd, TIOCM_DTR, slot->dtrControl == DTR_CONTROL_ENABLE);
        WriteTerm(slot->fd, &before);
        return 0;
    }
    slot->dtrControl = dcb->fDtrControl;
    slot->rtsControl = dcb->fRtsControl;
    return 1;
}

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS timeouts) {
    PortSlot* slot = SlotOf(h);
    if (!slot || !timeouts) {
        return 0;
    }
    slot->timeouts = *timeouts;
    return 1;
}

BOOL GetCommProperties(HANDLE h, LPCOMMPROP prop) {
    PortSlot* slot = SlotOf(h);
    if (!slot || !prop) {
        return 0;
    }
    // The queues are the kernel's and have no size one could set: 0 says "no fixed limit" and
    // "size unknown".
    memset(prop, 0, sizeof *prop);
    prop->dwMaxBaud = HighestStandardRate();
#ifdef __linux__
    // A UART's base rate is its highest rate; devices without one (a pty) keep the table's.
    serial_struct serial;
    if (ioctl(slot->fd, TIOCGSERIAL, &serial) == 0 && serial.baud_base > 0) {
        prop->dwMaxBaud = (DWORD)serial.baud_base;
    }
#endif
    return 1;
}

// Returns when toRead bytes are there, the total time-out has run out, or the interval has
// passed after a byte without another, whichever comes first; what arrived is delivered. A
// hang-up or an I/O error fails the read, unless bytes came before it: those are delivered with
// success, and the next read fails.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD got, LPOVERLAPPED) {
    PortSlot* slot = SlotOf(h);
    if (got) {
        *got = 0;
    }
    if (!slot || (!buffer && toRead > 0)) {
        return 0;
    }
    unsigned char* bytes = (unsigned char*)buffer;
    ReadPlan plan = PlanRead(&slot->timeouts, toRead, Now());
    DWORD count = 0;
    Nanos lastByte = 0;
    bool trouble = false; // poll reported a hang-up or an error, or failed itself
    for (;;) {
        DWORD before = count;
        ReadState state = TakeInput(slot->fd, bytes, toRead, &count);
        if (count > before) {
            lastByte = Now();
        } else if (trouble) {
            state = KReadHangUp; // a condition that read() answers only with EAGAIN
        }
        if (state == KReadHangUp) {
            if (got) {
                *got = count;
            }
            return count > 0;
        }
        if (count == toRead || (plan.endOnAnyByte && count > 0)) {
            break;
        }
        Nanos deadline = plan.deadline;
        if (count > 0 && plan.interval != KNever && lastByte + plan.interval < deadline) {
            deadline = lastByte + plan.interval;
        }
        if (deadline != KNever && Now() >= deadline) {
            break;
        }
        // A failed wait ends the read like a hang-up, so that bytes already read are delivered.
        int revents = WaitFd(slot->fd, POLLIN, deadline);
        trouble = revents < 0 || (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    if (got) {
        *got = count;
    }
    return 1;
}

// Hands over every byte, waiting for room as long as it takes (no write time-out).
BOOL WriteFile(HANDLE h, LPCVOID data, DWORD toWrite, LPDWORD put, LPOVERLAPPED) {
    PortSlot* slot = SlotOf(h);
    if (put) {
        *put = 0;
    }
    if (!slot || (!data && toWrite > 0)) {
        return 0;
    }
    const unsigned char* bytes = (const unsigned char*)data;
    DWORD done = 0;
    BOOL ok = 1;
    while (done < toWrite) {
        ssize_t n = write(slot->fd, bytes + done, toWrite - done);
        if (n > 0) {
            done += (DWORD)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int revents = WaitFd(slot->fd, POLLOUT, KNever);
            if (revents >= 0 &&
                ((revents & POLLOUT) || !(revents & (POLLERR | POLLHUP | POLLNVAL)))) {
                continue;
            }
        }
        ok = 0;
        break;
    }
    if (put) {
        *put = done;
    }
    return ok;
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
    PortSlot* slot = SlotOf(h);
    if (!slot || (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))) {
        return 0;
    }
    // Every call here runs to its end, so no transfer is ever under way to abort.
    bool tx = (flags & PURGE_TXCLEAR) != 0;
    bool rx = (flags & PURGE_RXCLEAR) != 0;
    if (tx || rx) {
        return FlushQueue(slot->fd, tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH);
    }
    return 1;
}

BOOL EscapeCommFunction(HANDLE h, DWORD function) {
    PortSlot* slot = SlotOf(h);
    if (!slot) {
        return 0;
    }
    switch (function) {
    case SETDTR:
        return SetLine(slot->fd, TIOCM_DTR, true);
    case CLRDTR:
        return SetLine(slot->fd, TIOCM_DTR, false);
    case SETRTS:
        return SetLine(slot->fd, TIOCM_RTS, true);
    case CLRRTS:
        return SetLine(slot->fd, TIOCM_RTS, false);
    default:
        return 0;
    }
}

BOOL GetCommModemStatus(HANDLE h, LPDWORD status) {
    PortSlot* slot = SlotOf(h);
    int lines = 0;
    if (!slot || !status || ioctl(slot->fd, TIOCMGET, &lines) != 0) {
        return 0;
    }
    *status = ((lines & TIOCM_CTS) ? MS_CTS_ON : 0) | ((lines & TIOCM_DSR) ? MS_DSR_ON : 0) |
              ((lines & TIOCM_RNG) ? MS_RING_ON : 0) | ((lines & TIOCM_CAR) ? MS_RLSD_ON : 0);
    return 1;
}

BOOL CloseHandle(HANDLE h) {
    PortSlot* slot = SlotOf(h);
    if (!slot) {
        return 0;
    }
    int fd = slot->fd;
    memset(slot, 0, sizeof *slot);
    return ReleasePort(fd);
}

void Sleep(DWORD milliseconds) {
    timespec wait;
    wait.tv_sec = (time_t)(milliseconds / 1000);
    wait.tv_nsec = (long)(milliseconds % 1000) * 1000000;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}
