// A scripted stand-in for climora's communications layer, linked in place of the real one. It
// records every call with its arguments, plays a device from a queue of replies and fails the
// calls it is told to fail, so that CSerial and the front end can be tested without a port.
#ifndef CLIMORA_FAKE_COMM_H
#define CLIMORA_FAKE_COMM_H

#include "wincomm.h"

#include <string>
#include <vector>

namespace fake {

// The handle that a successful CreateFileA returns.
extern const HANDLE KHandle;

// One call of the layer, in the order of the calls.
struct Call {
    std::string name;      // "CreateFileA", "ReadFile", ...
    HANDLE handle;         // the handle passed (null for CreateFileA and Sleep)
    std::string text;      // CreateFileA: the port name; WriteFile: the bytes handed over
    DWORD arg[4];          // CreateFileA: access, share, creation, flags; ReadFile, WriteFile:
                           // length; PurgeComm: flags; EscapeCommFunction: code; Sleep: ms
    bool handleOk;         // the handle is that of the port, which is open at the call
    bool pointersOk;       // null where the call wants null, set where it needs an out-parameter
    bool failed;           // the fake made this call fail
    DCB dcb;               // SetCommState: the record handed over
    COMMTIMEOUTS timeouts; // SetCommTimeouts: the record handed over
};

// Forgets calls, replies, failures and settings and closes the port; the starting DCB becomes
// DefaultDcb().
void Reset();
// Forgets the calls made so far (and their counts for FailCall and ShortWrite) but keeps the
// port, the script and the failures still to come.
void ForgetCalls();

// The recorded calls, and the same as one line each, such as "PurgeComm 12",
// "WriteFile \"GT\n\"" or "CreateFileA COM3 0xc0000000 0 3 0".
const std::vector<Call>& Calls();
std::vector<std::string> Trace();
std::string Describe(const Call& call);
// The names of the calls only.
std::vector<std::string> Names();
// The recorded calls of one name.
std::vector<Call> CallsOf(const std::string& name);

// What GetCommState hands out: a port with every kind of flow control on, odd values elsewhere.
DCB DefaultDcb();
void SetInitialDcb(const DCB& dcb);

// The bytes that the next ReadFile delivers; an empty reply is silence (0 bytes). A reply longer
// than the read takes stays in the port and comes with the next read, unless PurgeComm with
// PURGE_RXCLEAR discards it first. With no reply queued a read gets silence.
void QueueReply(const std::string& bytes);

// Makes the k-th call (counted from 1) of the named function fail; k = 0 fails every call.
// CreateFileA then returns INVALID_HANDLE_VALUE, the others 0.
void FailCall(const std::string& name, int k = 1);

// The k-th WriteFile (0: every one) reports count bytes written instead of all.
void ShortWrite(int k, DWORD count);

// The status word that GetCommModemStatus reports (even when it is made to fail).
void SetModemStatus(DWORD status);

// Also writes each call's line to standard error as it happens ("fake: PurgeComm 3"), so that a
// child process can show the calls it made, e.g. at exit.
void SetEcho(bool on);

// Whether the handle of CreateFileA is open (created and not yet closed).
bool PortOpen();

} // namespace fake

#endif
