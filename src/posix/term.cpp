// The POSIX layer's only contact with the kernel's terminal interface: the translation between
// a DCB and the terminal attributes, raw mode, rates (on Linux through termios2, so that rates
// without a B constant can be set as BOTHER), and the ioctls on attributes. The other layer files
// reach it through term.h, by descriptor and DCB, and never see a termios type.
//
// Index:
//   KSpeedTable, SpeedByRate, SpeedByCode  the rates with a B constant on this system
//   ReadTerm, WriteTerm, TermRate, SetTermRate   attributes in and out (termios2 or termios)
//   MakeRaw, TermTaken                     raw mode; whether the driver took what was asked
//   DataBits*, Parity*, StopBitsValid, DcbSupported   frame codes both ways
//   DcbToTerm, TermToDcb                   the translation (the layer's tests call it too)
//   PrepareTerminal, GetTermDcb, SetTermDcb, FlushTermQueues, HighestRate,
//   RequestLowLatency                      term.h
#include "term.h"

#include <errno.h>
#include <stdint.h>
#include <sys/ioctl.h>

#include "kernel_term.h"

namespace {

// Linux uses termios2 through ioctl, the only way to set a rate that has no B constant (14400,
// 28800); other systems use plain termios with the standard rates.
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

} // namespace

// Declared for the layer's tests in layer_internal.h.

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
// What the other layer files ask of the terminal (term.h).

// A Windows port is always binary, so the port is raw from the start, before any SetCommState:
// a cooked terminal would echo what the device sends back to it. XON/XOFF goes too: Linux
// switches it on for every new terminal, and it would swallow bytes 0x11 and 0x13 of a binary
// protocol; a DCB can ask for it again. Rate and frame stay as they were. Nothing to do for a
// device that is no terminal.
bool PrepareTerminal(int fd) {
    TermState term;
    if (!ReadTerm(fd, &term)) {
        return errno == ENOTTY || errno == EINVAL;
    }
    MakeRaw(&term);
    term.c_iflag &= ~(IXON | IXOFF);
    return WriteTerm(fd, &term);
}

bool GetTermDcb(int fd, DWORD dtrControl, DWORD rtsControl, DCB* dcb) {
    TermState term;
    if (!ReadTerm(fd, &term)) {
        return false;
    }
    TermToDcb(&term, dtrControl, rtsControl, dcb);
    return true;
}

// All or nothing: the new attributes are checked after they are set (a driver takes what it
// can and says nothing about the rest) and the old ones are put back if anything is missing or
// the caller's next step fails.
bool SetTermDcb(int fd, const DCB* dcb, TermNextStep next, void* context) {
    TermState before;
    if (!ReadTerm(fd, &before)) {
        return false;
    }
    TermState wanted = before;
    if (!DcbToTerm(dcb, &wanted) || !WriteTerm(fd, &wanted)) {
        return false;
    }
    TermState now;
    if (!ReadTerm(fd, &now) || !TermTaken(&wanted, &now) || !next(fd, dcb, context)) {
        WriteTerm(fd, &before);
        return false;
    }
    return true;
}

bool FlushTermQueues(int fd, bool output, bool input) {
    if (!output && !input) {
        return true;
    }
    return FlushQueue(fd, output && input ? TCIOFLUSH : output ? TCOFLUSH : TCIFLUSH);
}

DWORD HighestRate(int fd) {
    DWORD rate = HighestStandardRate();
#ifdef __linux__
    // A UART's base rate is its highest rate; devices without one (a pty) keep the table's.
    serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.baud_base > 0) {
        rate = (DWORD)serial.baud_base;
    }
#else
    (void)fd;
#endif
    return rate;
}

// ASYNC_LOW_LATENCY asks the driver to pass on received bytes at once. A USB adapter otherwise
// holds them back, ftdi_sio up to its latency timer (16 ms by default, far past the answer
// window); with the flag ftdi_sio sets the timer to 1 ms. Best effort: a pty has no such setting,
// some drivers refuse or ignore it, and that is no failure. The flag stays set after close: the
// driver keeps the latency_timer value it was given and puts it back when the flag is cleared.
void RequestLowLatency(int fd) {
#ifdef __linux__
    serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY)) {
        return;
    }
    serial.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
#else
    (void)fd;
#endif
}
