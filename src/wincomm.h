// climora's own serial-port layer: the Win32 communications calls that CSerial and the front
// end use, for builds that do not take them from the Windows system headers (POSIX, and the unit
// tests, which link a scripted fake in place of the real layer).
//
// It declares only what climora uses. The functions have C++ linkage, so on Windows they can never
// be mistaken for the real KERNEL32 functions of the same names.
//
// What each call guarantees (every call returns nonzero on success, 0 on failure, unless noted):
//   CreateFileA(name, GENERIC_READ|GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)
//       Opens the port exclusively for reading and writing; INVALID_HANDLE_VALUE on any failure
//       (unknown name, no such device, port held by another process, access refused). On POSIX,
//       COMn and \\.\COMn (n = 1..99, no leading zero) denote, in this order: the user's port
//       link comn ($XDG_CONFIG_HOME/climora/ports, else $HOME/.config/climora/ports, each only
//       when absolute; only when that directory belongs to the user and the effective user is
//       the real one), the system's (/etc/climora/ports/comn), else /dev/ttyS(n-1). A link that
//       exists is the port, wherever it leads: it must lead to a terminal (looked at before the
//       open, the opened descriptor checked again), and one that leads nowhere or elsewhere
//       fails without falling back to the next place; so does an entry that cannot be looked at
//       or a path too long. Every other name fails. The port is opened without
//       becoming the controlling terminal and without waiting for carrier. Held by another
//       process means its flock, or a terminal's TIOCEXCL set by another (refused also for
//       root); only the TIOCEXCL set here is cleared at release. A hang-up, interrupt,
//       termination or broken-pipe signal with its default action releases every open port
//       before it ends the process.
//   GetCommState(h, dcb)      Fills *dcb with the port's current line settings; fails on a device
//                             that is not a terminal.
//   SetCommState(h, dcb)      Puts the settings of *dcb in force, the port always in raw binary
//                             mode; fails, changing nothing, on a setting the port cannot take
//                             (a rate it cannot set, 1.5 stop bits with 6 to 8 data bits, ...).
//                             Raising DTR/RTS on a device without modem lines is no failure.
//   SetCommTimeouts(h, t)     Read and write time-outs in milliseconds, with the Win32 meaning.
//   GetCommProperties(h, p)   Fills *p with what the port offers; succeeds on any open port.
//   ReadFile(h, buf, n, &got, nullptr)
//       Reads at most n bytes under the time-outs; success with got == 0 means nothing arrived in
//       time. A hang-up or an I/O error is a failure, never "no data".
//   WriteFile(h, buf, n, &put, nullptr)
//       Hands over all n bytes (no write time-out is used); an I/O error is a failure. On POSIX
//       a port that takes no byte for 300 ms plus the time of 4096 bytes at its rate (output
//       suspended by another program) fails the write; put tells what was handed over.
//   PurgeComm(h, flags)       PURGE_TXCLEAR/PURGE_RXCLEAR empty the output/input queues;
//                             PURGE_TXABORT/PURGE_RXABORT abandon transfers under way.
//   EscapeCommFunction(h, f)  SETDTR/CLRDTR/SETRTS/CLRRTS raise or lower a modem line.
//   GetCommModemStatus(h, &s) The input modem lines as MS_CTS_ON/MS_DSR_ON/MS_RING_ON/MS_RLSD_ON.
//   CloseHandle(h)            Releases the port (and its lock); the handle is invalid afterwards.
//   Sleep(ms)                 Pauses the calling thread for at least ms milliseconds.
//   GetLastError()            The reason of the latest call that failed, as the Windows error
//                             code below that means the same; a call that succeeds leaves it.
//                             On POSIX the layer maps the failing system call's errno to a code
//                             (the table in posix/reason.cpp; an errno without a row counts as
//                             ERROR_GEN_FAILURE) and keeps the errno for GetLastErrorText.
//                             Set by every failure of the calls above: CreateFileA also for
//                             a name it refuses, ReadFile and WriteFile for a hang-up or an I/O
//                             error (ERROR_GEN_FAILURE), WriteFile's stall ERROR_SEM_TIMEOUT.
//   SetLastError(code)        Makes code the latest reason (its system words: those of the
//                             first errno that maps to it).
// Two calls of climora's own, declared in port_reason.h for the Windows build too, tell the
// front end why an open, a read or a write failed:
//   GetLastErrorText(text, capacity)
//       The system's own words for GetLastError: strerror of the kept errno on POSIX,
//       FormatMessage on Windows; without the line end and the final full stop. Returns the
//       length written (text always ends with a zero byte; capacity > 0).
//   GetPortRoute(route)
//       Where the name of the latest CreateFileA led: PORT_ROUTE_NODE with the node's path,
//       PORT_ROUTE_LINK with the port link's path and what the link holds (its text as readlink
//       gives it, empty when it cannot be read), PORT_ROUTE_NONE when no place was reached (no
//       COMn name, a directory that could not be looked at), PORT_ROUTE_SYSTEM on Windows,
//       where the system resolves the name itself and nothing more is told.
#ifndef CLIMORA_WINCOMM_H
#define CLIMORA_WINCOMM_H

#include <stdint.h>

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int BOOL;
typedef void* HANDLE;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAXDWORD 0xFFFFFFFFu

// CreateFileA
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u

// GetLastError codes: Windows' own numbers. What each means in climora, with the errno values
// that the POSIX layer maps to it (posix/reason.cpp).
#define ERROR_INVALID_FUNCTION 1u    // ENOTTY: the device is no serial port
#define ERROR_FILE_NOT_FOUND 2u      // ENOENT, ENXIO, ENODEV: no such port; a link to nowhere
#define ERROR_PATH_NOT_FOUND 3u      // ENOTDIR, ELOOP, ENAMETOOLONG
#define ERROR_TOO_MANY_OPEN_FILES 4u // EMFILE, ENFILE, or every port slot of the layer taken
#define ERROR_ACCESS_DENIED 5u       // EACCES, EPERM, EROFS
#define ERROR_INVALID_HANDLE 6u      // EBADF: no open port behind the handle
#define ERROR_NOT_READY 21u          // (Windows, Wine) the device is not ready, as once gone
#define ERROR_GEN_FAILURE 31u        // EIO, a hang-up: the device stopped working or went away
#define ERROR_SHARING_VIOLATION 32u  // EBUSY, EWOULDBLOCK: another process holds the port
#define ERROR_INVALID_PARAMETER 87u  // EINVAL: a setting the port cannot take, a bad argument
#define ERROR_SEM_TIMEOUT 121u       // ETIMEDOUT: a write the port took no byte of in time
#define ERROR_OPERATION_ABORTED 995u // (Windows) a transfer ended because the device went away
#define ERROR_DEVICE_REMOVED 1617u   // (Windows) the device was removed

// DCB codes
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define DTR_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE 3

// PurgeComm flags
#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// EscapeCommFunction codes
#define SETRTS 3u
#define CLRRTS 4u
#define SETDTR 5u
#define CLRDTR 6u

// GetCommModemStatus bits
#define MS_CTS_ON 0x0010u
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

// Line settings of a port.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;            // bits per second
    DWORD fBinary : 1;         // always 1: the port is raw
    DWORD fParity : 1;         // check the parity of received bytes
    DWORD fOutxCtsFlow : 1;    // output waits for CTS
    DWORD fOutxDsrFlow : 1;    // output waits for DSR
    DWORD fDtrControl : 2;     // DTR_CONTROL_*
    DWORD fDsrSensitivity : 1; // drop input while DSR is off
    DWORD fOutX : 1;           // XON/XOFF on output
    DWORD fInX : 1;            // XON/XOFF on input
    DWORD fRtsControl : 2;     // RTS_CONTROL_*
    BYTE ByteSize;             // data bits, 5 to 8
    BYTE Parity;               // NOPARITY ... SPACEPARITY
    BYTE StopBits;             // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    char XonChar;
    char XoffChar;
};
typedef DCB* LPDCB;

// Time-outs in milliseconds; see ReadFile above.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
typedef COMMTIMEOUTS* LPCOMMTIMEOUTS;

// What a port offers.
struct COMMPROP {
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud; // highest rate in bits per second
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
};
typedef COMMPROP* LPCOMMPROP;

// Never used by climora; present so that calls read as they do on Windows.
struct OVERLAPPED;
struct SECURITY_ATTRIBUTES;
typedef OVERLAPPED* LPOVERLAPPED;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flags, HANDLE templateFile);
BOOL GetCommState(HANDLE h, LPDCB dcb);
BOOL SetCommState(HANDLE h, LPDCB dcb);
BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS timeouts);
BOOL GetCommProperties(HANDLE h, LPCOMMPROP prop);
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD got, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE h, LPCVOID data, DWORD toWrite, LPDWORD put, LPOVERLAPPED overlapped);
BOOL PurgeComm(HANDLE h, DWORD flags);
BOOL EscapeCommFunction(HANDLE h, DWORD function);
BOOL GetCommModemStatus(HANDLE h, LPDWORD status);
BOOL CloseHandle(HANDLE h);
void Sleep(DWORD milliseconds);
DWORD GetLastError();
void SetLastError(DWORD code);

#include "port_reason.h"

#endif
