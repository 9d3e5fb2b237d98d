// CSerial against the scripted fake layer: port naming, settings selection, the configuration
// that Open hands to the port, every failing step, and the operations on an open and a closed port.
//
// Index:
//   SearchCfg..., PortNameFollowsTheNamingRule               the naming rule
//   SettingsChooseRows..., UnnamedSettingsKeep...            the settings tables
//   Open...                                                  what Open hands to the port, in
//                                                            order, and each failing step
//   Close..., DestructorClosesAnOpenPort                     closing
//   ClosedPortRefuses..., Read..., Write..., LineControl..., DsrAndCts...   the operations
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_comm.h"
#include "serial.h"

namespace {

using Lines = std::vector<std::string>;

// Calls that a successful Open of COM3 makes, in this order, whatever the settings text. The
// SetCommState line carries no DCB, so the settings tests compare the whole trace to this and
// check the DCB separately through CallsOf.
const Lines KOpenTrace = {
    "CreateFileA COM3 0xc0000000 0 3 0", "GetCommState",      "SetCommState",
    "SetCommTimeouts 1 0 1 0 0",         "GetCommProperties",
};

// Each test starts from a reset fake, so recorded calls, scheduled failures and queued replies
// never carry over. Tests that loop over cases reset again for each case.
class SerialTest : public testing::Test {
  protected:
    void SetUp() override { fake::Reset(); }

    // Opens COM3 and forgets the calls that made.
    void OpenPort(CSerial& serial) {
        // A failed ASSERT here only leaves this helper, not the test that called it. The caller
        // then carries on with an unopened port, and its own checks report that.
        ASSERT_EQ(serial.Open("COM3", "115200 N81"), 0);
        ASSERT_EQ(fake::Trace(), KOpenTrace);
        // Clears the record of Open's calls, so later Trace and Calls checks count only the
        // operations under test. Close's check that exactly two calls were made depends on this.
        fake::ForgetCalls();
    }
};

// An empty key gives null even in empty text, unlike strstr, which returns the text itself. A hit
// is the first match from the left, as with "aab"/"ab" at offset 1.
TEST_F(SerialTest, SearchCfgFindsTheLeftmostCaseSensitiveOccurrence) {
    struct Case {
        const char* text;
        const char* key;
        int at; // offset of the result, -1 for null
    };
    const Case cases[] = {
        {"abc", "", -1},       {"", "", -1},     {"", "a", -1},      {"abc", "abc", 0},
        {"abc", "a", 0},       {"abc", "c", 2},  {"ab", "abc", -1},  {"abc", "bcd", -1},
        {"xabcabc", "abc", 1}, {"aab", "ab", 1}, {"ABC", "abc", -1}, {"115200 N81", "N81", 7},
    };
    for (const Case& c : cases) {
        const char* found = CSerial::SearchCfg(c.text, c.key);
        SCOPED_TRACE(std::string("text \"") + c.text + "\" key \"" + c.key + "\"");
        if (c.at < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            // The result points into the searched text, not into a copy, so it is compared as a
            // pointer.
            EXPECT_EQ(found, c.text + c.at);
        }
    }
}

TEST_F(SerialTest, PortNameFollowsTheNamingRule) {
    struct Case {
        std::string device;
        const char* name;
    };
    const Case cases[] = {
        {"COM3", "COM3"},
        {"COM05", "COM5"},
        {"COM 7", "COM7"},
        {"COM\t8", "COM8"},
        {"COM+4", "COM4"},
        {"COM9", "COM9"},
        {"COM10", "\\\\.\\COM10"},
        {"COM99", "\\\\.\\COM99"},
        {"\\\\.\\COM15", "\\\\.\\COM15"},
        {"COM100", "COM1"},
        {"COM0", "COM1"},
        {"COM-2", "COM1"},
        {"COM", "COM1"},
        {"/dev/ttyS0", "COM1"},
        {"com5", "COM1"},
        {"COM3COM4", "COM3"},
        {"XCOMCOM5", "COM1"},
        {"", "COM1"},
        {"COM12abc", "\\\\.\\COM12"},
        {"COM0000000000000000000000000006", "COM6"},
        // Too long for an int: stays out of range instead of wrapping to a small port number.
        {"COM4294967299", "COM1"},
        {"COM" + std::string(300, '9'), "COM1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("device \"" + c.device + "\"");
        fake::Reset();
        CSerial serial;
        // No device text makes Open fail: an unusable name still opens COM1.
        EXPECT_EQ(serial.Open(c.device.c_str(), "115200 N81"), 0);
        EXPECT_STREQ(serial.portName, c.name);
        ASSERT_FALSE(fake::Calls().empty());
        // The chosen name is exactly what CreateFileA received as its first call.
        EXPECT_EQ(fake::Calls()[0].text, c.name);
    }
}

// Rates are found as substrings in rate-table order, so the first row present anywhere in the text
// wins. Frames go to the longest matching name, and among names of equal length to the earlier
// row. Matching is case-sensitive, so "n81" names nothing.
TEST_F(SerialTest, SettingsChooseRowsFromBothTables) {
    const DCB start = fake::DefaultDcb(); // 4321 baud, 6 data bits, space parity, 1.5 stop bits
    struct Case {
        const char* settings;
        // What the port was given. It differs from baudRate when no rate is named: the port keeps
        // the 4321 it reported, while the field keeps 9600.
        DWORD dcbRate;
        int baudRate;
        int byteSize;
        int parity;
        int stopBits;
        const char* modeName;
    };
    // Each unnamed DCB field is expected to keep the odd starting value, which no table row
    // produces. A field that a row overwrote would therefore show up.
    const Case cases[] = {
        {"115200 N81", 115200, 115200, 8, 0, 0, "N81"},
        {"115200N81", 115200, 115200, 8, 0, 0, "N81"},
        {"9600,8E1", 9600, 9600, 8, 2, 0, "8E1"},
        // Several rates: the earlier table row wins, not the leftmost in the text.
        {"115200 9600", 9600, 9600, start.ByteSize, start.Parity, start.StopBits, "N81"},
        {"9600 115200", 9600, 9600, start.ByteSize, start.Parity, start.StopBits, "N81"},
        // "1200" lies inside "11200".
        {"11200", 1200, 1200, start.ByteSize, start.Parity, start.StopBits, "N81"},
        {"57600", 57600, 57600, start.ByteSize, start.Parity, start.StopBits, "N81"},
        // The longest frame name wins; among equals the earlier row.
        {"N81.5", start.BaudRate, 9600, 8, 0, 1, "N81.5"},
        {"8E1.5", start.BaudRate, 9600, 8, 2, 1, "8E1.5"},
        {"7O1.5 8N1", start.BaudRate, 9600, 7, 1, 1, "7O1.5"},
        {"8N1 7O1.5", start.BaudRate, 9600, 7, 1, 1, "7O1.5"},
        {"E72 N81", start.BaudRate, 9600, 8, 0, 0, "N81"},
        {"O72", start.BaudRate, 9600, 7, 1, 2, "O72"},
        {"7E2", start.BaudRate, 9600, 7, 2, 2, "7E2"},
        // Nothing named: the port keeps its own setting and the fields their defaults.
        {"n81", start.BaudRate, 9600, start.ByteSize, start.Parity, start.StopBits, "N81"},
        {"", start.BaudRate, 9600, start.ByteSize, start.Parity, start.StopBits, "N81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("settings \"") + c.settings + "\"");
        fake::Reset();
        CSerial serial;
        ASSERT_EQ(serial.Open("COM3", c.settings), 0);
        EXPECT_EQ(serial.baudRate, c.baudRate);
        EXPECT_STREQ(serial.modeName, c.modeName);
        // Exactly one SetCommState per Open, whatever the text names.
        std::vector<fake::Call> set = fake::CallsOf("SetCommState");
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set[0].dcb.BaudRate, c.dcbRate);
        EXPECT_EQ(set[0].dcb.ByteSize, c.byteSize);
        EXPECT_EQ(set[0].dcb.Parity, c.parity);
        EXPECT_EQ(set[0].dcb.StopBits, c.stopBits);
        EXPECT_EQ(fake::Trace(), KOpenTrace);
    }
}

// baudRate and modeName live in the object and survive Close. Text that names nothing falls back
// to the previous choice, not to the constructor's 9600/N81.
TEST_F(SerialTest, UnnamedSettingsKeepWhatTheLastOpenChose) {
    CSerial serial;
    ASSERT_EQ(serial.Open("COM3", "19200 E72"), 0);
    ASSERT_NE(serial.Close(), -1);
    ASSERT_EQ(serial.Open("COM3", "no names here"), 0);
    EXPECT_EQ(serial.baudRate, 19200);
    EXPECT_STREQ(serial.modeName, "E72");
}

// Running the same Open with fParity at 0 and then 1 shows that the flag is copied from what
// GetCommState returned, not forced. Parity itself still follows the E81 row.
TEST_F(SerialTest, OpenSwitchesFlowControlOffAndKeepsTheOtherFields) {
    // fParity is kept as read, also when a row with parity is applied.
    for (unsigned parityCheck : {0u, 1u}) {
        SCOPED_TRACE("fParity " + std::to_string(parityCheck));
        fake::Reset();
        DCB start = fake::DefaultDcb();
        start.fParity = parityCheck;
        // The DCB the fake's GetCommState will hand back.
        fake::SetInitialDcb(start);
        CSerial serial;
        ASSERT_EQ(serial.Open("COM3", "115200 E81"), 0);
        std::vector<fake::Call> set = fake::CallsOf("SetCommState");
        ASSERT_EQ(set.size(), 1u);
        const DCB& dcb = set[0].dcb;
        // Hardware and software flow control are switched off, while DTR and RTS are held enabled,
        // whatever the port reported.
        EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
        EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
        EXPECT_EQ(dcb.fDtrControl, (DWORD)DTR_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fDsrSensitivity, 0u);
        EXPECT_EQ(dcb.fOutX, 0u);
        EXPECT_EQ(dcb.fInX, 0u);
        EXPECT_EQ(dcb.fRtsControl, (DWORD)RTS_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fParity, parityCheck);
        EXPECT_EQ(dcb.Parity, EVENPARITY);
        EXPECT_EQ(dcb.fBinary, start.fBinary);
        EXPECT_EQ(dcb.DCBlength, start.DCBlength);
        EXPECT_EQ(dcb.XonChar, start.XonChar);
        EXPECT_EQ(dcb.XoffChar, start.XoffChar);
    }
}

// The constructor's defaults are COM1, 9600 and N81 with no message. Open overwrites these only
// where the device or settings text chose something.
TEST_F(SerialTest, OpenConfiguresThePortInOrderOnOneHandle) {
    CSerial serial;
    EXPECT_FALSE(serial.IsOpened());
    EXPECT_STREQ(serial.portName, "COM1");
    EXPECT_EQ(serial.baudRate, 9600);
    EXPECT_STREQ(serial.modeName, "N81");
    EXPECT_EQ(serial.errorMsg, nullptr);

    ASSERT_EQ(serial.Open("COM3", "115200 N81"), 0);
    EXPECT_TRUE(serial.IsOpened());
    // The handle CreateFileA returned is kept and used for every later configuration call.
    EXPECT_EQ(serial.handle, fake::KHandle);
    EXPECT_EQ(serial.errorMsg, nullptr);
    // Access 0xC0000000, no sharing, OPEN_EXISTING, no flags; null security and template
    // (the trace would say "!pointers" otherwise) and the same handle throughout ("!handle").
    EXPECT_EQ(fake::Trace(), KOpenTrace);
}

// Open stops at the first failing call, so callsMade is the failing step's position. Only a
// CreateFileA failure leaves no handle: after any later failure Open returns -1 but the port
// counts as open. The fields change only once SetCommState is reached, because the rows are
// applied before that call.
TEST_F(SerialTest, EachFailingStepOfOpenLeavesItsMessageAndState) {
    struct Case {
        const char* call;
        const char* message;
        bool openAfter;
        size_t callsMade;
        bool rowsApplied;
    };
    const Case cases[] = {
        {"CreateFileA", "Error: Open Port", false, 1, false},
        {"GetCommState", "Error: Get DCB Error", true, 2, false},
        {"SetCommState", "Error: Set DCB", true, 3, true},
        {"SetCommTimeouts", "Error: Set Timeout", true, 4, true},
        {"GetCommProperties", "Error: Get properties", true, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        fake::Reset();
        fake::FailCall(c.call);
        CSerial serial;
        EXPECT_EQ(serial.Open("COM3", "115200 E72"), -1);
        EXPECT_STREQ(serial.errorMsg, c.message);
        EXPECT_EQ(serial.IsOpened(), c.openAfter);
        EXPECT_EQ(fake::Calls().size(), c.callsMade);
        EXPECT_TRUE(fake::Calls().back().failed);
        EXPECT_EQ(serial.baudRate, c.rowsApplied ? 115200 : 9600);
        EXPECT_STREQ(serial.modeName, c.rowsApplied ? "E72" : "N81");

        // With a handle held, Open computes and stores the new port name, then refuses without
        // calling the port.
        if (c.openAfter) {
            // The port stays held: a second Open fails at once but renames the port first.
            EXPECT_EQ(serial.Open("COM12", "9600"), -1);
            EXPECT_STREQ(serial.errorMsg, "Error: Already Open");
            EXPECT_STREQ(serial.portName, "\\\\.\\COM12");
            // The refusal made no call, so the count is unchanged.
            EXPECT_EQ(fake::Calls().size(), c.callsMade);
            EXPECT_TRUE(serial.IsOpened());
            EXPECT_EQ(serial.baudRate, c.rowsApplied ? 115200 : 9600);

            // Close works on a half-configured port. It leaves the earlier message in place, since
            // Close never writes errorMsg.
            EXPECT_EQ(serial.Close(), 1);
            EXPECT_FALSE(serial.IsOpened());
            EXPECT_STREQ(serial.errorMsg, "Error: Already Open");
        }
        // A later success does not clear the earlier message.
        const char* before = serial.errorMsg;
        // errorMsg is only ever set on failure. This success leaves the same pointer as before,
        // not null.
        EXPECT_EQ(serial.Open("COM3", "115200 N81"), 0);
        EXPECT_TRUE(serial.IsOpened());
        EXPECT_EQ(serial.errorMsg, before);
        EXPECT_FALSE(fake::Calls().back().failed);
    }
}

// Close purges, then closes, and returns CloseHandle's outcome as 1 or 0. The handle is cleared
// either way, and the purge's result has no effect. A second Close returns -1 and makes no further
// call.
TEST_F(SerialTest, ClosePurgesThenClosesAndCountsAsClosedEvenWhenCloseFails) {
    struct Case {
        const char* failing; // call made to fail, or null
        int result;
    };
    const Case cases[] = {
        {nullptr, 1}, {"CloseHandle", 0}, {"PurgeComm", 1}, // the purge's result is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing ? c.failing : "none");
        fake::Reset();
        CSerial serial;
        OpenPort(serial);
        if (c.failing) {
            fake::FailCall(c.failing);
        }
        EXPECT_EQ(serial.Close(), c.result);
        EXPECT_FALSE(serial.IsOpened());
        EXPECT_EQ(serial.handle, INVALID_HANDLE_VALUE);
        // Close passes its own purge code, which differs from Flush's, and each is pinned by its
        // trace line.
        EXPECT_EQ(fake::Trace(), Lines({"PurgeComm 3", "CloseHandle"}));
        EXPECT_EQ(serial.errorMsg, nullptr);
        EXPECT_EQ(serial.Close(), -1); // nothing more to close
        EXPECT_EQ(fake::Calls().size(), 2u);
    }
}

// The destructor releases the handle whenever one is held, including after an Open that failed
// half way. It makes no calls at all for an object that was never opened.
TEST_F(SerialTest, DestructorClosesAnOpenPort) {
    {
        CSerial serial;
        OpenPort(serial);
    }
    EXPECT_EQ(fake::Trace(), Lines({"PurgeComm 3", "CloseHandle"}));
    // The fake tracks whether its handle is still held, so a leak would show here.
    EXPECT_FALSE(fake::PortOpen());

    // One that failed half way holds the port too and gives it back.
    fake::Reset();
    {
        CSerial serial;
        fake::FailCall("SetCommTimeouts");
        EXPECT_EQ(serial.Open("COM3", "115200 N81"), -1);
        EXPECT_TRUE(fake::PortOpen());
    }
    EXPECT_FALSE(fake::PortOpen());
    EXPECT_EQ(fake::Trace().back(), "CloseHandle");

    fake::Reset();
    { CSerial never; }
    EXPECT_TRUE(fake::Calls().empty());
}

// On a closed port, every operation returns -1, or false for the queries, before touching the fake
// or errorMsg. This is checked on a fresh object and after Close.
TEST_F(SerialTest, ClosedPortRefusesEverythingWithoutACall) {
    unsigned char buffer[8] = {0};
    struct Case {
        const char* name;
        std::function<int(CSerial&)> op;
        int result;
    };
    const std::vector<Case> cases = {
        {"Read", [&](CSerial& s) { return s.Read(buffer, sizeof buffer); }, -1},
        {"Write", [&](CSerial& s) { return s.Write(buffer, 3); }, -1},
        {"Puts", [](CSerial& s) { return s.Puts("GT\n"); }, -1},
        {"Puts empty", [](CSerial& s) { return s.Puts(""); }, -1},
        {"Flush", [](CSerial& s) { return s.Flush(); }, -1},
        {"Dtr on", [](CSerial& s) { return s.Dtr(true); }, -1},
        {"Rts off", [](CSerial& s) { return s.Rts(false); }, -1},
        {"Close", [](CSerial& s) { return s.Close(); }, -1},
        {"Dsr", [](CSerial& s) { return (int)s.Dsr(); }, 0},
        {"Cts", [](CSerial& s) { return (int)s.Cts(); }, 0},
        {"IsOpened", [](CSerial& s) { return (int)s.IsOpened(); }, 0},
    };
    for (bool usedBefore : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (usedBefore ? " after Close" : " when fresh"));
            fake::Reset();
            CSerial serial;
            if (usedBefore) {
                // The failed read leaves "Error: Read" behind, so the check below shows the
                // closed-port refusals neither overwrite nor clear a message.
                fake::FailCall("ReadFile");
                OpenPort(serial);
                EXPECT_EQ(serial.Read(buffer, 1), -1);
                ASSERT_NE(serial.Close(), -1);
                fake::ForgetCalls();
            }
            // Lines that would read as on, had the class asked.
            fake::SetModemStatus(MS_CTS_ON | MS_DSR_ON);
            // Puts("") counts here too: the closed check comes before the empty-string shortcut,
            // hence -1 rather than 0.
            const char* message = serial.errorMsg;
            EXPECT_EQ(c.op(serial), c.result);
            // gtest only evaluates the streamed message when the check fails. So Trace()[0] is
            // read only when at least one call exists.
            EXPECT_TRUE(fake::Calls().empty()) << fake::Trace()[0];
            EXPECT_EQ(serial.errorMsg, message);
        }
    }
}

// Read passes the requested length straight to ReadFile, as the trace's 10s and 4s show. It
// returns the bytes delivered, 0 on silence, and -1 with "Error: Read" on failure, without closing
// the port.
TEST_F(SerialTest, ReadDeliversWhatArrivedOrFails) {
    CSerial serial;
    OpenPort(serial);
    unsigned char buffer[16];

    fake::QueueReply("23.45\r\n");
    EXPECT_EQ(serial.Read(buffer, 10), 7);
    EXPECT_EQ(std::string((char*)buffer, 7), "23.45\r\n");

    // Silence is no failure.
    fake::QueueReply("");
    EXPECT_EQ(serial.Read(buffer, 10), 0);

    // Never more than asked for; the rest waits for the next read.
    fake::QueueReply("abcdef");
    // With "abcdef" queued, asking for 4 gives "abcd"; the next read of 4 gets the remaining 2.
    EXPECT_EQ(serial.Read(buffer, 4), 4);
    EXPECT_EQ(std::string((char*)buffer, 4), "abcd");
    EXPECT_EQ(serial.Read(buffer, 4), 2);
    EXPECT_EQ(std::string((char*)buffer, 2), "ef");
    EXPECT_EQ(serial.errorMsg, nullptr);

    // The scheduled failure lands on the fifth call in the trace, which is this read.
    fake::FailCall("ReadFile", 5);
    EXPECT_EQ(serial.Read(buffer, 10), -1);
    EXPECT_STREQ(serial.errorMsg, "Error: Read");
    EXPECT_TRUE(serial.IsOpened());

    EXPECT_EQ(fake::Trace(),
              Lines({"ReadFile 10", "ReadFile 10", "ReadFile 4", "ReadFile 4", "ReadFile 10"}));
}

// Each Write or Puts is one WriteFile of exactly the given bytes, so three calls give three
// identical trace lines. The count comes back unchanged, -1 means failure, and the port stays
// open.
TEST_F(SerialTest, WriteAndPutsReportTheCountOrFail) {
    const unsigned char command[] = {'G', 'T', '\n'};
    struct Case {
        const char* name;
        std::function<int(CSerial&)> op;
        int length;
        const char* sent; // WriteFile's line in the trace
    };
    const std::vector<Case> cases = {
        {"Write", [&](CSerial& s) { return s.Write(command, 3); }, 3, "WriteFile \"GT\\n\""},
        // The terminator is not sent.
        {"Puts", [](CSerial& s) { return s.Puts("hello"); }, 5, "WriteFile \"hello\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        CSerial serial;
        OpenPort(serial);
        EXPECT_EQ(c.op(serial), c.length);

        // A short count is reported as the result, not treated as an error, so errorMsg stays
        // null.
        fake::ShortWrite(2, 1); // a short count is passed on as it is
        EXPECT_EQ(c.op(serial), 1);
        EXPECT_EQ(serial.errorMsg, nullptr);

        fake::FailCall("WriteFile", 3);
        EXPECT_EQ(c.op(serial), -1);
        EXPECT_STREQ(serial.errorMsg, "Error: Write");
        EXPECT_TRUE(serial.IsOpened());
        EXPECT_EQ(fake::Trace(), Lines(3, c.sent));
    }

    fake::Reset();
    CSerial serial;
    OpenPort(serial);
    // An empty string returns 0 on an open port without calling WriteFile.
    EXPECT_EQ(serial.Puts(""), 0);
    EXPECT_TRUE(fake::Calls().empty());
}

// Flush, Dtr and Rts each make one call with a fixed code and return 1 or 0 from it. A failure
// sets no message and does not close the port.
TEST_F(SerialTest, LineControlPassesItsCodeAndTheCallsFlag) {
    struct Case {
        const char* name;
        std::function<int(CSerial&)> op;
        const char* call;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"Flush", [](CSerial& s) { return s.Flush(); }, "PurgeComm", "PurgeComm 12"},
        {"Dtr on", [](CSerial& s) { return s.Dtr(true); }, "EscapeCommFunction",
         "EscapeCommFunction 5"},
        {"Dtr off", [](CSerial& s) { return s.Dtr(false); }, "EscapeCommFunction",
         "EscapeCommFunction 6"},
        {"Rts on", [](CSerial& s) { return s.Rts(true); }, "EscapeCommFunction",
         "EscapeCommFunction 3"},
        {"Rts off", [](CSerial& s) { return s.Rts(false); }, "EscapeCommFunction",
         "EscapeCommFunction 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        CSerial serial;
        OpenPort(serial);
        EXPECT_EQ(c.op(serial), 1);
        fake::FailCall(c.call, 2);
        EXPECT_EQ(c.op(serial), 0);
        // Two calls with the same code: one that succeeded and one that failed.
        EXPECT_EQ(fake::Trace(), Lines(2, c.line));
        EXPECT_EQ(serial.errorMsg, nullptr);
        EXPECT_TRUE(serial.IsOpened());
    }
}

// Dsr and Cts each read the modem status once, which gives two trace lines for the pair, and test
// only their own bit. Other set bits are ignored, and a failed read gives false even when the
// scheduled word has the bit on.
TEST_F(SerialTest, DsrAndCtsReadTheirStatusBits) {
    struct Case {
        DWORD status;
        bool fails;
        bool dsr;
        bool cts;
    };
    const Case cases[] = {
        {0, false, false, false},
        {MS_DSR_ON, false, true, false},
        {MS_CTS_ON, false, false, true},
        {MS_DSR_ON | MS_CTS_ON, false, true, true},
        {~(DWORD)(MS_DSR_ON | MS_CTS_ON), false, false, false},
        {MS_DSR_ON | MS_CTS_ON, true, false, false}, // the word is not used after a failure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status) + (c.fails ? " failing" : ""));
        fake::Reset();
        CSerial serial;
        OpenPort(serial);
        fake::SetModemStatus(c.status);
        if (c.fails) {
            fake::FailCall("GetCommModemStatus", 0);
        }
        EXPECT_EQ(serial.Dsr(), c.dsr);
        EXPECT_EQ(serial.Cts(), c.cts);
        // Neither query remembers the status word, so each asks the port again.
        EXPECT_EQ(fake::Trace(), Lines(2, "GetCommModemStatus"));
        EXPECT_EQ(serial.errorMsg, nullptr);
    }
}

} // namespace
