/*
 * CSerial opens a COM port from a free-form device text and configures it from a settings string
 * through the Win32-style communications calls. Open derives the platform name with MakePortName
 * and picks one baud row and one frame-format row by substring search with SearchCfg. It then
 * applies line settings, time-outs and a properties check in that order, stopping at the first
 * failure with errorMsg set. Every other member checks IsOpened first, so calls before Open or
 * after Close return -1 (or false) without touching the handle.
 */
#include "serial.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A name looked for in the settings, the rate written into the DCB and the rate reported in
// baudRate; the two rates are equal in every row.
struct BaudEntry {
    const char* name;
    uint32_t dcbRate;
    int rate;
};

struct ModeEntry {
    const char* name;
    uint8_t byteSize;
    uint8_t parity;
    uint8_t stopBits;
};

// No name occurs inside another, so the first row found is the only one.
const BaudEntry KBaudTable[] = {
    {"1200", 1200, 1200},       {"2400", 2400, 2400},    {"4800", 4800, 4800},
    {"9600", 9600, 9600},       {"14400", 14400, 14400}, {"19200", 19200, 19200},
    {"28800", 28800, 28800},    {"38400", 38400, 38400}, {"57600", 57600, 57600},
    {"115200", 115200, 115200}, {nullptr, 0, 0},
};

// Parity codes: 0 none, 1 odd, 2 even. Stop-bit codes: 0 one, 1 one and a half, 2 two.
const ModeEntry KModeTable[] = {
    {"N81", 8, 0, 0},   {"E81", 8, 2, 0},   {"O81", 8, 1, 0},   {"N71", 7, 0, 0},
    {"E71", 7, 2, 0},   {"O71", 7, 1, 0},   {"N82", 8, 0, 2},   {"E82", 8, 2, 2},
    {"O82", 8, 1, 2},   {"N72", 7, 0, 2},   {"E72", 7, 2, 2},   {"O72", 7, 1, 2},
    {"N81.5", 8, 0, 1}, {"E81.5", 8, 2, 1}, {"O81.5", 8, 1, 1}, {"N71.5", 7, 0, 1},
    {"E71.5", 7, 2, 1}, {"O71.5", 7, 1, 1}, {"8N1", 8, 0, 0},   {"8E1", 8, 2, 0},
    {"8O1", 8, 1, 0},   {"7N1", 7, 0, 0},   {"7E1", 7, 2, 0},   {"7O1", 7, 1, 0},
    {"8N2", 8, 0, 2},   {"8E2", 8, 2, 2},   {"8O2", 8, 1, 2},   {"7N2", 7, 0, 2},
    {"7E2", 7, 2, 2},   {"7O2", 7, 1, 2},   {"8N1.5", 8, 0, 1}, {"8E1.5", 8, 2, 1},
    {"8O1.5", 8, 1, 1}, {"7N1.5", 7, 0, 1}, {"7E1.5", 7, 2, 1}, {"7O1.5", 7, 1, 1},
    {nullptr, 0, 0, 0},
};

// The texts errorMsg can point to: one for each Open step that can fail, plus one each for Read
// and Write.
const char* const KMsgAlreadyOpen = "Error: Already Open";
const char* const KMsgOpenPort = "Error: Open Port";
const char* const KMsgGetDcb = "Error: Get DCB Error";
const char* const KMsgSetDcb = "Error: Set DCB";
const char* const KMsgSetTimeout = "Error: Set Timeout";
const char* const KMsgGetProperties = "Error: Get properties";
const char* const KMsgRead = "Error: Read";
const char* const KMsgWrite = "Error: Write";

// The first baud row named in the settings, in table order.
const BaudEntry* ChooseBaud(const char* settings) {
    for (const BaudEntry* row = KBaudTable; row->name; ++row) {
        // Example: "115200 N81" matches only the 115200 row, so the 9600 default of the
        // constructor is replaced by 115200.
        if (CSerial::SearchCfg(settings, row->name)) {
            return row;
        }
    }
    return nullptr;
}

// The longest frame-format name found in the settings; the earlier row among equals. This makes
// "N81.5" win over the "N81" inside it.
const ModeEntry* ChooseMode(const char* settings) {
    const ModeEntry* best = nullptr;
    size_t bestLength = 0;
    for (const ModeEntry* row = KModeTable; row->name; ++row) {
        size_t length = strlen(row->name);
        // The length test runs before the search, so only a longer candidate is searched for; for
        // "8N1.5" the row "8N1" (length 3) matches first and "8N1.5" (length 5) later replaces it.
        if (length > bestLength && CSerial::SearchCfg(settings, row->name)) {
            best = row;
            bestLength = length;
        }
    }
    return best;
}

// COMn for n = 1..9, \\.\COMn for n = 10..99, COM1 for anything else.
void MakePortName(const char* device, char* name, size_t capacity) {
    // Read as atoi reads it, but strtol keeps a number too long for an int defined (it saturates).
    const char* com = CSerial::SearchCfg(device, "COM");
    long number = com ? strtol(com + 3, nullptr, 10) : 1;
    // Examples: "COM12" gives \\.\COM12, "COM3" gives COM3, while "COM0", "COM-2", "COM100" or a
    // text without "COM" all give COM1.
    if (number >= 10 && number <= 99) {
        snprintf(name, capacity, "\\\\.\\COM%ld", number);
    } else {
        snprintf(name, capacity, "COM%ld", number >= 1 && number <= 9 ? number : 1L);
    }
}

} // namespace

CSerial::CSerial()
    : baudRate(9600), modeName(KModeTable[0].name), errorMsg(nullptr),
      handle(INVALID_HANDLE_VALUE) {
    snprintf(portName, sizeof portName, "COM1");
}

CSerial::~CSerial() {
    Close();
}

const char* CSerial::SearchCfg(const char* text, const char* key) {
    size_t n = strlen(key);
    if (n == 0) {
        return nullptr;
    }
    // The comparison comes before the terminator test, so a key is still found when it ends
    // exactly at the end of text; the match is case-sensitive ("com3" does not contain "COM").
    for (const char* at = text;; ++at) {
        if (strncmp(at, key, n) == 0) {
            return at;
        }
        if (*at == '\0') {
            return nullptr;
        }
    }
}

int CSerial::Open(const char* device, const char* settings) {
    // portName is rewritten even when the call then fails because a port is already open.
    MakePortName(device, portName, sizeof portName);
    if (IsOpened()) {
        errorMsg = KMsgAlreadyOpen;
        return -1;
    }

    handle =
        CreateFileA(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errorMsg = KMsgOpenPort;
        return -1;
    }

    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    // Starting from the port's current state keeps every field the settings do not name; when no
    // baud row matches, the port keeps its rate and baudRate keeps its former value.
    if (!GetCommState(handle, &dcb)) {
        errorMsg = KMsgGetDcb;
        return -1;
    }
    if (const BaudEntry* baud = ChooseBaud(settings)) {
        dcb.BaudRate = baud->dcbRate;
        baudRate = baud->rate;
    }
    if (const ModeEntry* mode = ChooseMode(settings)) {
        dcb.ByteSize = mode->byteSize;
        dcb.Parity = mode->parity;
        dcb.StopBits = mode->stopBits;
        modeName = mode->name;
    }
    // No flow control of any kind; DTR and RTS stay raised while the port is open.
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(handle, &dcb)) {
        errorMsg = KMsgSetDcb;
        return -1;
    }

    // A read ends when its buffer is full, 1 ms after it began, or after a 1 ms gap between
    // two bytes; a write has no time-out.
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = 1;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 1;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(handle, &timeouts)) {
        errorMsg = KMsgSetTimeout;
        return -1;
    }

    COMMPROP properties;
    // Only the success of this call is used; the properties themselves are not read.
    if (!GetCommProperties(handle, &properties)) {
        errorMsg = KMsgGetProperties;
        return -1;
    }
    return 0;
}

int CSerial::Close() {
    if (!IsOpened()) {
        return -1;
    }
    // Transfers still under way are abandoned before the handle is released.
    PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT);
    int closed = CloseHandle(handle);
    // The handle is marked closed whatever CloseHandle returned, so a second Close returns -1.
    handle = INVALID_HANDLE_VALUE;
    return closed;
}

bool CSerial::IsOpened() const {
    return handle != INVALID_HANDLE_VALUE;
}

int CSerial::Read(unsigned char* buffer, int length) {
    if (!IsOpened()) {
        return -1;
    }
    DWORD got = 0;
    // A read that ends under the time-outs with nothing received succeeds with got 0, which the
    // caller sees as 0.
    if (!ReadFile(handle, buffer, (DWORD)length, &got, nullptr)) {
        errorMsg = KMsgRead;
        return -1;
    }
    return (int)got;
}

int CSerial::Write(const unsigned char* data, int length) {
    if (!IsOpened()) {
        return -1;
    }
    DWORD put = 0;
    if (!WriteFile(handle, data, (DWORD)length, &put, nullptr)) {
        errorMsg = KMsgWrite;
        return -1;
    }
    return (int)put;
}

int CSerial::Puts(const char* text) {
    if (!IsOpened()) {
        return -1;
    }
    size_t length = strlen(text);
    // An empty text returns 0 without calling Write.
    if (length == 0) {
        return 0;
    }
    return Write((const unsigned char*)text, (int)length);
}

int CSerial::Flush() {
    if (!IsOpened()) {
        return -1;
    }
    // Queued bytes in both directions are discarded, not waited for.
    return PurgeComm(handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

int CSerial::Dtr(bool on) {
    if (!IsOpened()) {
        return -1;
    }
    return EscapeCommFunction(handle, on ? SETDTR : CLRDTR);
}

int CSerial::Rts(bool on) {
    if (!IsOpened()) {
        return -1;
    }
    return EscapeCommFunction(handle, on ? SETRTS : CLRRTS);
}

bool CSerial::ModemBit(DWORD bit) {
    DWORD status = 0;
    // False covers three cases alike: a line that is off, a closed port, and a status that could
    // not be read.
    if (!IsOpened() || !GetCommModemStatus(handle, &status)) {
        return false;
    }
    return (status & bit) != 0;
}

bool CSerial::Dsr() {
    return ModemBit(MS_DSR_ON);
}

bool CSerial::Cts() {
    return ModemBit(MS_CTS_ON);
}
