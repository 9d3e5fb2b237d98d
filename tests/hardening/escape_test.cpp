// Device texts that look like paths or try to leave the port namespace: the program hands the
// communications layer exactly one name, the COM port that the naming rule gives, and never the
// text itself or any part of it. The front end runs against the scripted fake layer.
#include <stdio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_comm.h"
#include "front_end.h"
#include "front_end_runner.h"

namespace {

support::CFrontEndRunner gRunner;

// Runs the program quietly with "-d device" against a sensor that answers 20.5; returns the
// names that reached CreateFileA.
std::vector<std::string> OpenedFor(const std::string& device, std::string& out, int& status) {
    ResetFrontEnd();
    fake::Reset();
    fake::QueueReply("20.5\r\n");
    support::FrontEndRun run = gRunner.Run({"climora", "-d", device});
    status = run.status;
    out = run.out;
    std::vector<std::string> names;
    for (const fake::Call& call : fake::CallsOf("CreateFileA")) {
        names.push_back(call.text);
    }
    gSerial.Close();
    return names;
}

TEST(EscapeTest, PathLikeDevicesOpenOnlyTheNamedPort) {
    struct Case {
        std::string device;
        const char* port;
    };
    const Case cases[] = {
        {"..\\..\\etc\\passwd", "COM1"},
        {"../../etc/passwd", "COM1"},
        {"/etc/passwd", "COM1"},
        {"/dev/ttyS2", "COM1"},
        {"/dev/pts/0", "COM1"},
        {"C:\\Windows\\System32\\drivers\\etc\\hosts", "COM1"},
        {"COM3/../../x", "COM3"},
        {"com3/../../../../etc/shadow", "COM3"},
        {"\\\\.\\COM3\\..\\x", "COM3"},
        {"\\\\.\\GLOBALROOT\\Device\\Serial0", "COM1"},
        {"\\\\?\\C:\\COM12", "\\\\.\\COM12"},
        {"/tmp/COM5", "COM5"},
        {"COM3:", "COM3"},
        {"COM4 > /tmp/x; rm -rf /", "COM4"},
        {"COM99/..", "\\\\.\\COM99"},
        {"COM100", "COM1"},
        {"COM9999999999999999999999999999", "COM1"},
        {"COM%s%s%n", "COM1"},
        {"COM3\n/etc/passwd", "COM3"},
        {std::string(4000, '/') + "COM7", "COM1"}, // cut at 63 characters
        {std::string(58, '.') + "COM7" + std::string(4000, 'x'), "COM7"},
        {std::string("COM\x7f\xff", 5), "COM1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.substr(0, 80));
        std::string out;
        int status = 0;
        EXPECT_EQ(OpenedFor(c.device, out, status), std::vector<std::string>({c.port}));
        EXPECT_EQ(out, "20.50\n");
        EXPECT_EQ(status, 0);
    }
}

} // namespace
