// climora's serial-port layer on POSIX terminals, with the meaning each call has in wincomm.h.
// A port is a file descriptor held in a slot of a small static table; a HANDLE points at its
// slot. The descriptor is non-blocking throughout: reads and writes wait in poll/ppoll
// (deadline.h), which gives the read time-outs their Win32 meaning at sub-millisecond
// resolution (the termios VTIME would only count tenths of a second). Everything about terminal
// attributes is asked of term.h; the name rule and the port links are port_name.cpp; opening a
// device and holding it exclusively exclusive.h; why a call failed and where a name led
// reason.h (every failure records its errno there before anything else can change it).
//
// Index:
//   PortSlot, gSlots, SlotOf, FreeSlot     the slot table behind the handles
//   NoModemLines, SetLine, SetLineIfPresent, SetDcbLines   modem lines
//   TakeInput                              one read's bytes from the input queue
//   InitLineModes                          the line modes of a newly opened port
//   ReleaseOnSignal, SetEndingHandlers, EndingSignalsHeld   the ports on a fatal signal
//   OpenPortPath, OpenPortName             opening by path and by name (port.h)
//   CreateFileA ... Sleep                  the calls of wincomm.h, in its order
#include "wincomm.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "deadline.h"
#include "exclusive.h"
#include "port.h"
#include "reason.h"
#include "term.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Port slots. Each open port takes one; a HANDLE is the address of its slot.

struct PortSlot {
    bool used;
    int fd;
    COMMTIMEOUTS timeouts;
    DWORD dtrControl;  // DTR_CONTROL_ENABLE or _DISABLE, as last set (termios does not hold it)
    DWORD rtsControl;  // RTS_CONTROL_ENABLE, _DISABLE or _HANDSHAKE, as last set
    bool ownExclusive; // the port's TIOCEXCL is ours to clear: this layer set it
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

// SetCommState's step after the attributes: DTR and RTS as dcb asks (under RTS handshake the
// driver owns RTS). A failed RTS puts DTR back as it was.
bool SetDcbLines(int fd, const DCB* dcb, void* context) {
    const PortSlot* slot = (const PortSlot*)context;
    bool dtrUp = dcb->fDtrControl == DTR_CONTROL_ENABLE;
    bool setRts = dcb->fRtsControl != RTS_CONTROL_HANDSHAKE;
    bool rtsUp = dcb->fRtsControl == RTS_CONTROL_ENABLE;
    if (!SetLineIfPresent(fd, TIOCM_DTR, dtrUp)) {
        return false;
    }
    if (setRts && !SetLineIfPresent(fd, TIOCM_RTS, rtsUp)) {
        SetLine(fd, TIOCM_DTR, slot->dtrControl == DTR_CONTROL_ENABLE);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading.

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
            if (n == 0) {
                errno = EIO; // end of file on a terminal: hung up
            }
            return KReadHangUp;
        }
    }
    return KReadMore;
}

// ---------------------------------------------------------------------------------------------
// Opening.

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

// ---------------------------------------------------------------------------------------------
// Signals that end the process. The flock dies with the descriptor, but a terminal's TIOCEXCL
// stays set while anyone else keeps the terminal open (a pty's other side, a getty, a second
// opener), so that no later user but root could open the port. The flock alone would not do
// instead: TIOCEXCL is what keeps out programs that do not lock. So a hang-up, an interrupt, a
// termination or a broken pipe first releases every open port as CloseHandle does, then ends
// the process with the signal's default action. Handlers are put only where the disposition is
// the default one (an ignored signal stays ignored, a caller's own handler stays in place), at
// the first open; the slot table changes only with these signals blocked, so the handler
// always finds it whole.

const int KEndingSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};
bool gHandlersSet = false;

void ReleaseOnSignal(int signo) {
    for (size_t i = 0; i < KSlotCount; ++i) {
        if (gSlots[i].used) {
            ReleasePort(gSlots[i].fd, gSlots[i].ownExclusive);
            gSlots[i].used = false;
        }
    }
    // SA_RESETHAND has put the default action back; the signal, blocked while this runs, takes
    // effect as the handler returns.
    raise(signo);
}

void SetEndingHandlers() {
    if (gHandlersSet) {
        return;
    }
    gHandlersSet = true;
    for (int signo : KEndingSignals) {
        struct sigaction current;
        if (sigaction(signo, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
            current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction release;
        memset(&release, 0, sizeof release);
        release.sa_handler = ReleaseOnSignal;
        release.sa_flags = SA_RESETHAND;
        sigfillset(&release.sa_mask);
        sigaction(signo, &release, nullptr);
    }
}

// Blocks the ending signals while the slot table changes; the destructor lets them in again
// (one that came meanwhile is then handled).
struct EndingSignalsHeld {
    sigset_t previous;
    EndingSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signo : KEndingSignals) {
            sigaddset(&held, signo);
        }
        sigprocmask(SIG_BLOCK, &held, &previous);
    }
    ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Opening by path (port.h).

HANDLE OpenPortPath(const char* path, PortSource source) {
    EndingSignalsHeld held;
    SetEndingHandlers();
    PortSlot* slot = FreeSlot();
    if (!slot) {
        return FailOpenWith(EMFILE);
    }
    if (!path || source == KPortRefused) {
        return FailOpenWith(ENOENT);
    }
    struct stat looked;
    if (source == KPortLink && !LeadsToCharDevice(path, &looked)) {
        return FailOpenWith(errno); // ENOTTY when it leads to what is no device
    }
    int fd = OpenNoInterrupt(path);
    if (fd < 0) {
        return FailOpenWith(errno);
    }
    if (source == KPortLink && !SameTerminal(fd, looked)) {
        FailWith(errno);
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    bool ownExclusive = false;
    if (!TakeExclusive(fd, &ownExclusive)) {
        FailWith(errno);
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (!PrepareTerminal(fd)) {
        FailWith(errno);
        ReleasePort(fd, ownExclusive);
        return INVALID_HANDLE_VALUE;
    }
    RequestLowLatency(fd);
    memset(slot, 0, sizeof *slot); // time-outs all 0: a read waits for all its bytes
    slot->fd = fd;
    slot->ownExclusive = ownExclusive;
    InitLineModes(slot);
    slot->used = true;
    return slot;
}

// The name reaches the file system only as the paths that the name rule builds from its number.
HANDLE OpenPortName(const char* name, const PortPlaces& places) {
    char path[PATH_MAX];
    errno = 0;
    PortSource source = ResolvePort(name, places, path, sizeof path);
    RecordRoute(source, path);
    if (source == KPortRefused) {
        // A directory that could not be looked at tells why; no COMn name is no such file.
        return FailOpenWith(errno ? errno : ENOENT);
    }
    return OpenPortPath(path, source);
}

// ---------------------------------------------------------------------------------------------
// The calls of wincomm.h.

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD,
                   HANDLE) {
    if (creation != OPEN_EXISTING) {
        return FailOpenWith(EINVAL);
    }
    return OpenPortName(name, MachinePortPlaces());
}

BOOL GetCommState(HANDLE h, LPDCB dcb) {
    PortSlot* slot = SlotOf(h);
    if (!slot || !dcb) {
        return FailWith(slot ? EINVAL : EBADF);
    }
    errno = 0;
    // errno stays 0 where the layer itself refused a setting: EINVAL then.
    return GetTermDcb(slot->fd, slot->dtrControl, slot->rtsControl, dcb)
               ? 1
               : FailWith(errno ? errno : EINVAL);
}

// All or nothing (SetTermDcb): the attributes, then the modem lines; the DTR and RTS modes are
// remembered only once both are in force.
BOOL SetCommState(HANDLE h, LPDCB dcb) {
    PortSlot* slot = SlotOf(h);
    if (!slot || !dcb) {
        return FailWith(slot ? EINVAL : EBADF);
    }
    errno = 0;
    if (!SetTermDcb(slot->fd, dcb, SetDcbLines, slot)) {
        return FailWith(errno ? errno : EINVAL);
    }
    slot->dtrControl = dcb->fDtrControl;
    slot->rtsControl = dcb->fRtsControl;
    return 1;
}

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS timeouts) {
    PortSlot* slot = SlotOf(h);
    if (!slot || !timeouts) {
        return FailWith(slot ? EINVAL : EBADF);
    }
    slot->timeouts = *timeouts;
    return 1;
}

BOOL GetCommProperties(HANDLE h, LPCOMMPROP prop) {
    PortSlot* slot = SlotOf(h);
    if (!slot || !prop) {
        return FailWith(slot ? EINVAL : EBADF);
    }
    // The queues are the kernel's and have no size one could set: 0 says "no fixed limit" and
    // "size unknown".
    memset(prop, 0, sizeof *prop);
    prop->dwMaxBaud = HighestRate(slot->fd);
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
        return FailWith(slot ? EINVAL : EBADF);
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
            errno = EIO;
        }
        if (state == KReadHangUp) {
            if (got) {
                *got = count;
            }
            return count > 0 ? 1 : FailWith(errno);
        }
        if (count == toRead || (plan.endOnAnyByte && count > 0)) {
            break;
        }
        Nanos deadline = ReadDeadline(plan, count, lastByte);
        if (Expired(deadline)) {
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

// How long this port's writes may wait without progress (WriteStallLimit at its rate).
static Nanos StallLimitOf(int fd) {
    DCB dcb;
    return WriteStallLimit(
        GetTermDcb(fd, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, &dcb) ? dcb.BaudRate : 0);
}

// Hands over every byte, waiting for room while the port takes bytes. A port that takes none
// for the stall limit (its output suspended by another program, a flow control that never
// lets go) fails the write: nothing would ever end it. Suspended output is not resumed here:
// that is the decision of whoever suspended it.
BOOL WriteFile(HANDLE h, LPCVOID data, DWORD toWrite, LPDWORD put, LPOVERLAPPED) {
    PortSlot* slot = SlotOf(h);
    if (put) {
        *put = 0;
    }
    if (!slot || (!data && toWrite > 0)) {
        return FailWith(slot ? EINVAL : EBADF);
    }
    const unsigned char* bytes = (const unsigned char*)data;
    DWORD done = 0;
    BOOL ok = 1;
    Nanos stallLimit = 0; // asked of the port only once a write has to wait
    Nanos deadline = KNever;
    while (done < toWrite) {
        ssize_t n = write(slot->fd, bytes + done, toWrite - done);
        if (n > 0) {
            done += (DWORD)n;
            deadline = KNever;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline == KNever) {
                stallLimit = stallLimit ? stallLimit : StallLimitOf(slot->fd);
                deadline = Now() + stallLimit;
            }
            if (Expired(deadline)) {
                ok = FailWith(ETIMEDOUT);
                break;
            }
            int revents = WaitFd(slot->fd, POLLOUT, deadline);
            if (revents >= 0 &&
                ((revents & POLLOUT) || !(revents & (POLLERR | POLLHUP | POLLNVAL)))) {
                continue;
            }
            errno = revents < 0 ? errno : EIO; // hung up, or an error on the device
        }
        ok = FailWith(n == 0 ? EIO : errno);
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
        return FailWith(slot ? EINVAL : EBADF);
    }
    // Every call here runs to its end, so no transfer is ever under way to abort.
    bool tx = (flags & PURGE_TXCLEAR) != 0, rx = (flags & PURGE_RXCLEAR) != 0;
    return FlushTermQueues(slot->fd, tx, rx) ? 1 : FailWith(errno);
}

BOOL EscapeCommFunction(HANDLE h, DWORD function) {
    PortSlot* slot = SlotOf(h);
    if (!slot || function < SETRTS || function > CLRDTR) {
        return FailWith(slot ? EINVAL : EBADF);
    }
    int line = function == SETDTR || function == CLRDTR ? TIOCM_DTR : TIOCM_RTS;
    bool up = function == SETDTR || function == SETRTS;
    return SetLine(slot->fd, line, up) ? 1 : FailWith(errno);
}

BOOL GetCommModemStatus(HANDLE h, LPDWORD status) {
    PortSlot* slot = SlotOf(h);
    int lines = 0;
    if (!slot || !status) {
        return FailWith(slot ? EINVAL : EBADF);
    }
    if (ioctl(slot->fd, TIOCMGET, &lines) != 0) {
        return FailWith(errno);
    }
    *status = ((lines & TIOCM_CTS) ? MS_CTS_ON : 0) | ((lines & TIOCM_DSR) ? MS_DSR_ON : 0) |
              ((lines & TIOCM_RNG) ? MS_RING_ON : 0) | ((lines & TIOCM_CAR) ? MS_RLSD_ON : 0);
    return 1;
}

BOOL CloseHandle(HANDLE h) {
    PortSlot* slot = SlotOf(h);
    if (!slot) {
        return FailWith(EBADF);
    }
    EndingSignalsHeld held;
    int fd = slot->fd;
    bool ownExclusive = slot->ownExclusive;
    memset(slot, 0, sizeof *slot);
    return ReleasePort(fd, ownExclusive);
}

void Sleep(DWORD milliseconds) {
    timespec wait;
    wait.tv_sec = (time_t)(milliseconds / 1000);
    wait.tv_nsec = (long)(milliseconds % 1000) * 1000000;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}