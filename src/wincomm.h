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

#endif
