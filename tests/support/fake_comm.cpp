// The scripted fake of the communications layer (fake_comm.h): every call is recorded with its
// arguments, a device is played from a queue of replies, and chosen calls fail.
//
// Index:
//   State, S, Record, Echo          the fake's state; recording one call (and echoing it)
//   Escaped, DefaultDcb             the text of bytes; the starting line settings
//   Reset ... SetEcho, PortOpen     the script and the record, as fake_comm.h declares them
//   CreateFileA ... Sleep           the calls of wincomm.h, each recorded and played
#include "fake_comm.h"

#include <stdio.h>
#include <string.h>

#include <deque>
#include <map>

namespace fake {

const HANDLE KHandle = (HANDLE)(intptr_t)0x4242;

namespace {

struct State {
    std::vector<Call> calls;
    std::map<std::string, int> counts;            // calls so far, per name
    std::map<std::string, std::vector<int>> fail; // k of each call to fail (0: all)
    std::map<int, DWORD> shortWrites;             // k of WriteFile -> count reported (0: all)
    std::deque<std::string> replies;
    std::string pending; // the rest of a reply that a read did not take
    DCB dcb;
    DWORD modemStatus = 0;
    bool echo = false;
    bool open = false;
};

// Never destroyed: a CSerial destroyed at process exit may still call the fake then.
State& S() {
    static State* state = new State;
    return *state;
}

// Counts the call, records it and tells whether the script makes it fail.
Call& Record(const char* name, HANDLE handle, bool& failNow) {
    State& s = S();
    int k = ++s.counts[name];
    failNow = false;
    for (int chosen : s.fail[name]) {
        failNow = failNow || chosen == 0 || chosen == k;
    }
    Call call;
    call.name = name;
    call.handle = handle;
    call.handleOk = handle == KHandle && s.open;
    memset(call.arg, 0, sizeof call.arg);
    call.pointersOk = true;
    call.failed = failNow;
    memset(&call.dcb, 0, sizeof call.dcb);
    memset(&call.timeouts, 0, sizeof call.timeouts);
    s.calls.push_back(call);
    return s.calls.back();
}

// Writes the finished record to standard error when echo is on.
void Echo() {
    if (S().echo) {
        fprintf(stderr, "fake: %s\n", Describe(S().calls.back()).c_str());
    }
}

std::string Escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char hex[8];
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
        case '\\':
            out += '\\';
            out += (char)c;
            break;
        default:
            if (c < 0x20 || c > 0x7E) {
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

} // namespace

DCB DefaultDcb() {
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 4321;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fDsrSensitivity = 1;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.ByteSize = 6;
    dcb.Parity = SPACEPARITY;
    dcb.StopBits = ONE5STOPBITS;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

void Reset() {
    State& s = S();
    s.calls.clear();
    s.counts.clear();
    s.fail.clear();
    s.shortWrites.clear();
    s.replies.clear();
    s.pending.clear();
    s.dcb = DefaultDcb();
    s.modemStatus = 0;
    s.echo = false;
    s.open = false;
}

void ForgetCalls() {
    S().calls.clear();
    S().counts.clear();
}

const std::vector<Call>& Calls() {
    return S().calls;
}

std::vector<std::string> Trace() {
    std::vector<std::string> lines;
    for (const Call& call : S().calls) {
        lines.push_back(Describe(call));
    }
    return lines;
}

std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Call& call : S().calls) {
        names.push_back(call.name);
    }
    return names;
}

std::vector<Call> CallsOf(const std::string& name) {
    std::vector<Call> chosen;
    for (const Call& call : S().calls) {
        if (call.name == name) {
            chosen.push_back(call);
        }
    }
    return chosen;
}

std::string Describe(const Call& call) {
    char line[160];
    const DWORD* a = call.arg;
    if (call.name == "CreateFileA") {
        snprintf(line, sizeof line, "CreateFileA %s 0x%08x %u %u %u", call.text.c_str(),
                 (unsigned)a[0], (unsigned)a[1], (unsigned)a[2], (unsigned)a[3]);
    } else if (call.name == "SetCommTimeouts") {
        const COMMTIMEOUTS& t = call.timeouts;
        snprintf(line, sizeof line, "SetCommTimeouts %u %u %u %u %u",
                 (unsigned)t.ReadIntervalTimeout, (unsigned)t.ReadTotalTimeoutMultiplier,
                 (unsigned)t.ReadTotalTimeoutConstant, (unsigned)t.WriteTotalTimeoutMultiplier,
                 (unsigned)t.WriteTotalTimeoutConstant);
    } else if (call.name == "WriteFile") {
        std::string bytes = "WriteFile \"" + Escaped(call.text) + "\"";
        if (a[0] != call.text.size()) {
            bytes += " length " + std::to_string(a[0]);
        }
        snprintf(line, sizeof line, "%s", bytes.c_str());
    } else if (call.name == "ReadFile" || call.name == "PurgeComm" ||
               call.name == "EscapeCommFunction" || call.name == "Sleep") {
        snprintf(line, sizeof line, "%s %u", call.name.c_str(), (unsigned)a[0]);
    } else {
        snprintf(line, sizeof line, "%s", call.name.c_str());
    }
    std::string out = line;
    bool needsHandle = call.name != "CreateFileA" && call.name != "Sleep";
    if (needsHandle && !call.handleOk) {
        out += " !handle";
    }
    if (!call.pointersOk) {
        out += " !pointers";
    }
    return out;
}

void SetInitialDcb(const DCB& dcb) {
    S().dcb = dcb;
}

void QueueReply(const std::string& bytes) {
    S().replies.push_back(bytes);
}

void FailCall(const std::string& name, int k) {
    S().fail[name].push_back(k);
}

void ShortWrite(int k, DWORD count) {
    S().shortWrites[k] = count;
}

void SetModemStatus(DWORD status) {
    S().modemStatus = status;
}

void SetEcho(bool on) {
    S().echo = on;
}

bool PortOpen() {
    return S().open;
}

} // namespace fake

using fake::Record;
using fake::S;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flags, HANDLE templateFile) {
    bool failNow;
    fake::Call& call = Record("CreateFileA", nullptr, failNow);
    call.text = name ? name : "(null)";
    call.arg[0] = access;
    call.arg[1] = shareMode;
    call.arg[2] = creation;
    call.arg[3] = flags;
    call.pointersOk = name && !security && !templateFile;
    fake::Echo();
    // A port can be opened once; a second open while it is held fails, as a real one would.
    if (failNow || S().open) {
        return INVALID_HANDLE_VALUE;
    }
    S().open = true;
    return fake::KHandle;
}

BOOL GetCommState(HANDLE h, LPDCB dcb) {
    bool failNow;
    fake::Call& call = Record("GetCommState", h, failNow);
    call.pointersOk = dcb != nullptr;
    fake::Echo();
    if (failNow) {
        return 0;
    }
    *dcb = S().dcb;
    return 1;
}

BOOL SetCommState(HANDLE h, LPDCB dcb) {
    bool failNow;
    fake::Call& call = Record("SetCommState", h, failNow);
    call.pointersOk = dcb != nullptr;
    if (dcb) {
        call.dcb = *dcb;
    }
    fake::Echo();
    if (failNow) {
        return 0;
    }
    S().dcb = *dcb;
    return 1;
}

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS timeouts) {
    bool failNow;
    fake::Call& call = Record("SetCommTimeouts", h, failNow);
    call.pointersOk = timeouts != nullptr;
    if (timeouts) {
        call.timeouts = *timeouts;
    }
    fake::Echo();
    return failNow ? 0 : 1;
}

BOOL GetCommProperties(HANDLE h, LPCOMMPROP prop) {
    bool failNow;
    fake::Call& call = Record("GetCommProperties", h, failNow);
    call.pointersOk = prop != nullptr;
    fake::Echo();
    if (failNow) {
        return 0;
    }
    memset(prop, 0, sizeof *prop);
    prop->dwMaxBaud = 115200;
    return 1;
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD got, LPOVERLAPPED overlapped) {
    bool failNow;
    fake::Call& call = Record("ReadFile", h, failNow);
    call.arg[0] = toRead;
    call.pointersOk = buffer && got && !overlapped;
    fake::Echo();
    if (failNow) {
        *got = toRead; // meaningless after a failure; a caller must not use it
        return 0;
    }
    fake::State& s = S();
    if (s.pending.empty() && !s.replies.empty()) {
        s.pending = s.replies.front();
        s.replies.pop_front();
    }
    DWORD n = (DWORD)s.pending.size() < toRead ? (DWORD)s.pending.size() : toRead;
    memcpy(buffer, s.pending.data(), n);
    s.pending.erase(0, n);
    // Digits behind the delivered bytes, so that text read past the count shows in a reading.
    memset((char*)buffer + n, '7', toRead - n);
    *got = n;
    return 1;
}

BOOL WriteFile(HANDLE h, LPCVOID data, DWORD toWrite, LPDWORD put, LPOVERLAPPED overlapped) {
    bool failNow;
    fake::Call& call = Record("WriteFile", h, failNow);
    call.arg[0] = toWrite;
    call.pointersOk = data && put && !overlapped;
    if (data) {
        call.text.assign((const char*)data, toWrite);
    }
    fake::Echo();
    *put = toWrite; // also after a failure, where a caller must not use it
    if (failNow) {
        return 0;
    }
    fake::State& s = S();
    int k = s.counts["WriteFile"];
    for (int chosen : {0, k}) {
        auto found = s.shortWrites.find(chosen);
        if (found != s.shortWrites.end()) {
            *put = found->second;
        }
    }
    return 1;
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
    bool failNow;
    fake::Call& call = Record("PurgeComm", h, failNow);
    call.arg[0] = flags;
    fake::Echo();
    if (failNow) {
        return 0;
    }
    if (flags & PURGE_RXCLEAR) {
        S().pending.clear();
    }
    return 1;
}

BOOL EscapeCommFunction(HANDLE h, DWORD function) {
    bool failNow;
    fake::Call& call = Record("EscapeCommFunction", h, failNow);
    call.arg[0] = function;
    fake::Echo();
    return failNow ? 0 : 1;
}

BOOL GetCommModemStatus(HANDLE h, LPDWORD status) {
    bool failNow;
    fake::Call& call = Record("GetCommModemStatus", h, failNow);
    call.pointersOk = status != nullptr;
    fake::Echo();
    *status = S().modemStatus; // also on failure, where a caller must not use it
    return failNow ? 0 : 1;
}

BOOL CloseHandle(HANDLE h) {
    bool failNow;
    Record("CloseHandle", h, failNow);
    fake::Echo();
    // A failed close still leaves the handle unusable.
    if (h == fake::KHandle) {
        S().open = false;
    }
    return failNow ? 0 : 1;
}

void Sleep(DWORD milliseconds) {
    bool failNow;
    fake::Call& call = Record("Sleep", nullptr, failNow);
    call.arg[0] = milliseconds;
    fake::Echo();
}
