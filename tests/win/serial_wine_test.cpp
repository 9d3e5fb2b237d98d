// CSerial on the real Win32 communications API, as Wine provides it, against the simulated sensor
// on COM3 (run as: climora-sim --com 3 -- wine-run serial_wine_test.exe). The port is a
// pseudo-terminal; where Wine's Win32 layer then behaves differently from climora's own POSIX
// layer, the test says so.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "serial.h"

namespace {

const char* const KPort = "COM3";
const char* const KSettings = "115200 N81";

// Collects the answer to one command with repeated reads (each ends after 1 ms), until it ends
// with CR LF or about two seconds have passed, so that a busy machine cannot fail the test.
std::string Ask(CSerial& serial, const char* command) {
    std::string answer;
    if (serial.Puts(command) != (int)strlen(command)) {
        return "(write failed)";
    }
    for (int round = 0; round < 2000; ++round) {
        unsigned char buffer[64];
        int got = serial.Read(buffer, sizeof buffer);
        if (got < 0) {
            return "(read failed)";
        }
        answer.append((const char*)buffer, (size_t)got);
        if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\r\n") == 0) {
            break;
        }
        Sleep(1);
    }
    return answer;
}

TEST(SerialWine, OpenPutsTheTableRowsNoFlowControlAndTheTimeOutsInForce) {
    CSerial serial;
    ASSERT_EQ(0, serial.Open(KPort, KSettings)) << serial.errorMsg;
    EXPECT_TRUE(serial.IsOpened());
    EXPECT_STREQ("COM3", serial.portName);
    EXPECT_EQ(115200, serial.baudRate);
    EXPECT_STREQ("N81", serial.modeName);

    // Read back through the system: what Open wrote is what the port now runs with.
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(serial.handle, &dcb));
    EXPECT_EQ(115200u, dcb.BaudRate);
    EXPECT_EQ(8, dcb.ByteSize);
    EXPECT_EQ(NOPARITY, dcb.Parity);
    EXPECT_EQ(ONESTOPBIT, dcb.StopBits);
    EXPECT_EQ(0u, dcb.fOutxCtsFlow);
    EXPECT_EQ(0u, dcb.fOutxDsrFlow);
    EXPECT_EQ(0u, dcb.fOutX);
    EXPECT_EQ(0u, dcb.fInX);
    EXPECT_EQ((DWORD)DTR_CONTROL_ENABLE, dcb.fDtrControl);
    EXPECT_EQ((DWORD)RTS_CONTROL_ENABLE, dcb.fRtsControl);

    COMMTIMEOUTS timeouts;
    memset(&timeouts, 0xff, sizeof timeouts);
    ASSERT_TRUE(GetCommTimeouts(serial.handle, &timeouts));
    EXPECT_EQ(1u, timeouts.ReadIntervalTimeout);
    EXPECT_EQ(0u, timeouts.ReadTotalTimeoutMultiplier);
    EXPECT_EQ(1u, timeouts.ReadTotalTimeoutConstant);
    EXPECT_EQ(0u, timeouts.WriteTotalTimeoutMultiplier);
    EXPECT_EQ(0u, timeouts.WriteTotalTimeoutConstant);

    EXPECT_NE(0, serial.Close());
    EXPECT_FALSE(serial.IsOpened());
    EXPECT_EQ(-1, serial.Close());
}

TEST(SerialWine, ExchangesWithTheSensorAndReadsNothingAsZero) {
    CSerial serial;
    ASSERT_EQ(0, serial.Open(KPort, KSettings)) << serial.errorMsg;
    EXPECT_NE(0, serial.Flush());
    EXPECT_EQ("23.45\r\n", Ask(serial, "GT\n"));
    EXPECT_EQ("41.20\r\n", Ask(serial, "GH\n"));

    // Nothing was asked, so nothing comes: a read gives 0, which is no failure.
    unsigned char buffer[16];
    EXPECT_EQ(0, serial.Read(buffer, sizeof buffer));
    EXPECT_EQ(0, serial.Puts(""));
    EXPECT_EQ(nullptr, serial.errorMsg);
}

TEST(SerialWine, WineLetsASecondHandleOpenTheSamePort) {
    // Windows refuses a second open of a port opened with share mode 0; Wine does not enforce
    // it for a serial port, so two handles share the line. (Nor does Wine see a lock that a
    // Linux program holds on the device, which climora's POSIX layer honours.)
    CSerial first;
    CSerial second;
    ASSERT_EQ(0, first.Open(KPort, KSettings)) << first.errorMsg;
    EXPECT_EQ(0, second.Open(KPort, KSettings)) << second.errorMsg;
    EXPECT_EQ("23.45\r\n", Ask(second, "GT\n"));
}

TEST(SerialWine, ComOneAndAbsentPortsDoNotOpen) {
    // COM1 is no port in the tests' Wine prefix, so that it can never reach /dev/ttyS0.
    for (const char* device : {"COM1", "COM4", "COM12"}) {
        CSerial serial;
        EXPECT_EQ(-1, serial.Open(device, KSettings)) << device;
        EXPECT_STREQ("Error: Open Port", serial.errorMsg) << device;
        EXPECT_FALSE(serial.IsOpened()) << device;
    }
}

TEST(SerialWine, ModemLinesOfAPseudoTerminal) {
    CSerial serial;
    ASSERT_EQ(0, serial.Open(KPort, KSettings)) << serial.errorMsg;

    // Wine cannot read the modem lines of a pty: GetCommModemStatus fails with
    // ERROR_NOT_SUPPORTED, so Dsr and Cts report the lines as off.
    DWORD status = 0;
    SetLastError(0);
    EXPECT_FALSE(GetCommModemStatus(serial.handle, &status));
    EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED, GetLastError());
    EXPECT_FALSE(serial.Dsr());
    EXPECT_FALSE(serial.Cts());

    // Nor set them: EscapeCommFunction fails, which Dtr and Rts pass on as 0 (the port stays
    // usable).
    EXPECT_EQ(0, serial.Dtr(true));
    EXPECT_EQ(0, serial.Rts(false));
    EXPECT_EQ("23.45\r\n", Ask(serial, "GT\n"));
}

} // namespace
