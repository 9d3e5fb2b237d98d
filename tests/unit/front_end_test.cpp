// The front end (command line and measurement run) against the scripted fake layer. Each case
// runs it as main does, with its own arguments, after putting its file-scope state back, and
// reads its exact output and exit status.
//
// Index:
//   gRunner, Usage, Banner, RunArgv, RunClimora, Written      running Go() (tests/support)
//   BannerHasVersionBuildTimeAndNotice ... FileNameOnly...    banner, rejected command lines,
//                                                             usage
//   OptionsTakeEffectInTheirTurn, DeviceIsCutAndUpperCased... the option loop's settings
//   ExchangesFollowTheLineProtocol ... ReplyIsTakenInOneRead.. the measurement run: exchanges,
//                                                             failures, answers, the one read
//   PortIsClosedAtExit                                        the port closed at exit (death)
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fake_comm.h"
#include "front_end.h"
#include "front_end_runner.h"
#include "serial.h"
#include "util.h"

namespace {

using Lines = std::vector<std::string>;

// Runs the program as main does (tests/support); made before anything is printed, so that the
// program's own unbuffered stdout holds from the start and captured output stays in order.
support::CFrontEndRunner gRunner;

using support::KCaptureStderr;
using support::KLeaveStderr;
using support::StderrUse;
using RunResult = support::FrontEndRun;

std::string Usage(const std::string& program) {
    return support::UsageText(program);
}

// The banner line as the program prints it; its form is checked once, below.
std::string Banner() {
    testing::internal::CaptureStdout();
    ShowProgramInfo();
    return testing::internal::GetCapturedStdout();
}

// Runs the program with the whole argument vector (program name included).
RunResult RunArgv(const std::vector<std::string>& args, StderrUse stderrUse = KCaptureStderr) {
    return gRunner.Run(args, stderrUse);
}

RunResult RunClimora(const std::vector<std::string>& options,
                     StderrUse stderrUse = KCaptureStderr) {
    std::vector<std::string> args = {"climora"};
    args.insert(args.end(), options.begin(), options.end());
    return RunArgv(args, stderrUse);
}

std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += "[" + arg + "]";
    }
    return text;
}

// The bytes handed to WriteFile, in order.
Lines Written() {
    Lines sent;
    for (const fake::Call& call : fake::CallsOf("WriteFile")) {
        sent.push_back(call.text);
    }
    return sent;
}

const Lines KOpenTrace = {
    "CreateFileA COM3 0xc0000000 0 3 0", "GetCommState",      "SetCommState",
    "SetCommTimeouts 1 0 1 0 0",         "GetCommProperties",
};

class FrontEndTest : public testing::Test {
  protected:
    // A fresh process's state: default settings, the parser started anew, the port closed.
    void SetUp() override {
        ResetFrontEnd();
        fake::Reset();
    }
    void TearDown() override { gSerial.Close(); }
};

using FrontEndDeathTest = FrontEndTest;

TEST_F(FrontEndTest, BannerHasVersionBuildTimeAndNotice) {
    const std::regex form("climora V1\\.01\\.00 \\(build on "
                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                          "( [1-9]|[12][0-9]|3[01]) [0-9]{4} "
                          "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\) [^ \n][^\n]*\n");
    std::string banner = Banner();
    EXPECT_TRUE(std::regex_match(banner, form)) << banner;
    EXPECT_EQ(Banner(), banner);
}

TEST_F(FrontEndTest, RejectedCommandLinesPrintBannerAndUsageOnly) {
    struct Case {
        std::vector<std::string> args;
        bool diagnostic; // the option parser writes one to stderr
    };
    const Case cases[] = {
        {{}, false},
        {{"--help"}, false},
        {{"--help", "-d", "COM3"}, false},
        {{"-d", "COM3", "--help"}, false},
        {{"--he", "-dCOM3"}, false},
        {{"-h"}, false},
        {{"-v"}, false},
        {{"-v", "-v", "-a"}, false},
        {{"-v", "--help", "-d", "COM3"}, false},
        // Not options, so never the device.
        {{"COM3"}, false},
        {{"--", "-d", "COM3"}, false},
        {{"-v", "--", "-d", "COM3"}, false},
        // The usage text names them, but they are no options.
        {{"-d", "COM3", "--temperature"}, true},
        {{"-d", "COM3", "--humidity"}, true},
        {{"-d", "COM3", "--all"}, true},
        {{"-d"}, true},
        {{"-t", "-d"}, true},
        {{"--device"}, true},
        {{"--verbose=1", "-d", "COM3"}, true},
        {{"-d", "COM3", "--verbose=1"}, true},
        {{"--help=1"}, true},
        {{"-d", "COM3", "-x"}, true},
        {{"-?"}, true},
        {{"-v", "-d", "COM3", "-x", "--help"}, true},
        {{"-vx", "-d", "COM3"}, true},
    };
    const std::string expected = Banner() + Usage("climora");
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        SetUp();
        RunResult run = RunClimora(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(!run.err.empty(), c.diagnostic) << run.err;
        EXPECT_TRUE(fake::Calls().empty()) << Joined(fake::Trace());
    }
}

TEST_F(FrontEndTest, UsageNamesTheProgramFileOnly) {
    struct Case {
        const char* program;
        const char* shown;
    };
    const Case cases[] = {
        {"C:\\tools\\meter.exe", "meter.exe"},
        {"tools/meter", "meter"},
        {"/usr/local/bin/climora", "climora"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        SetUp();
        RunResult run = RunArgv({c.program, "--help"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, Banner() + Usage(c.shown));
    }
}

TEST_F(FrontEndTest, EmptyArgumentVectorStillGivesUsage) {
    char* argv[] = {nullptr};
    RunResult run = gRunner.RunArgv(0, argv);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, Banner() + Usage("climora"));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(FrontEndTest, FileNameOnlyGivesTheLastComponentInPlace) {
    struct Case {
        const char* path;
        size_t at; // offset of the result inside the path
    };
    const Case cases[] = {
        {"", 0},
        {"dir\\", 4},
        {"\\", 0},
        {"/", 0},
        {"\\meter", 0}, // a separator in the first position only is kept
        {"/meter", 0},
        {"a:\\dir/meter", 7},
        {"a/dir\\meter", 6},
        {"C:meter.exe", 0},
        {"C:\\tools\\meter.exe", 9},
        {"tools/meter", 6},
        {"meter", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileNameOnly(c.path), c.path + c.at);
    }
}

TEST_F(FrontEndTest, OptionsTakeEffectInTheirTurn) {
    struct Case {
        std::vector<std::string> args;
        const char* device;
        const char* portName;
        bool verbose;
        bool temperature;
        bool humidity;
    };
    const Case cases[] = {
        {{"-d", "COM3"}, "COM3", "COM3", false, true, false},
        {{"-d", "COM3", "-t", "-h"}, "COM3", "COM3", false, false, true},
        {{"-d", "COM3", "-h", "-t"}, "COM3", "COM3", false, true, false},
        {{"-a", "-h", "-d", "COM3"}, "COM3", "COM3", false, false, true},
        {{"-h", "-a", "-dCOM3"}, "COM3", "COM3", false, true, true},
        {{"-t", "-v", "-d", "COM3", "-a"}, "COM3", "COM3", true, true, true},
        {{"-vt", "-ha", "-dCOM3"}, "COM3", "COM3", true, true, true},
        {{"-d", "COM3", "-d", "COM4"}, "COM4", "COM4", false, true, false},
        {{"-vdCOM3"}, "COM3", "COM3", true, true, false},
        {{"-dCOM3"}, "COM3", "COM3", false, true, false},
        {{"--dev=COM3"}, "COM3", "COM3", false, true, false},
        {{"--device", "COM3"}, "COM3", "COM3", false, true, false},
        {{"--device=COM3"}, "COM3", "COM3", false, true, false},
        {{"--verb", "-dCOM12"}, "COM12", "\\\\.\\COM12", true, true, false},
        {{"-v", "-v", "-d", "COM3"}, "COM3", "COM3", true, true, false},
        // The next argument is the device even when it looks like an option.
        {{"-d", "-v"}, "-v", "COM1", false, true, false},
        {{"--device", "--verbose"}, "--verbose", "COM1", false, true, false},
        // An empty device counts as given.
        {{"-d", ""}, "", "COM1", false, true, false},
        {{"--device="}, "", "COM1", false, true, false},
        // Other arguments are ignored, and "--" ends the options.
        {{"COM5", "-d", "COM3", "extra"}, "COM3", "COM3", false, true, false},
        {{"-d", "COM3", "--", "-h"}, "COM3", "COM3", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        SetUp();
        Lines expectedWrites;
        std::string readings;
        if (c.temperature) {
            fake::QueueReply("21.5\r\n");
            expectedWrites.insert(expectedWrites.end(), {"\n", "GT\n"});
            readings += "21.50\n";
        }
        if (c.humidity) {
            fake::QueueReply("48.25\r\n");
            expectedWrites.insert(expectedWrites.end(), {"\n", "GH\n"});
            readings += "48.25\n";
        }
        RunResult run = RunClimora(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.hasDevice);
        EXPECT_EQ(run.device, c.device);
        EXPECT_EQ(gVerbose, c.verbose ? 1 : 0);
        EXPECT_EQ(run.out, (c.verbose ? Banner() : "") + readings);
        EXPECT_EQ(run.err, "");
        ASSERT_FALSE(fake::Calls().empty());
        EXPECT_EQ(fake::Calls()[0].text, c.portName);
        EXPECT_EQ(Written(), expectedWrites);
    }
}

TEST_F(FrontEndTest, ExchangesFollowTheLineProtocol) {
    fake::QueueReply("23.45\r\n");
    fake::QueueReply("45.6\r\n");
    RunResult run = RunClimora({"-a", "-d", "COM3"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "23.45\n45.60\n");
    Lines expected = KOpenTrace;
    const Lines exchanges = {
        "WriteFile \"\\n\"", "PurgeComm 12", "WriteFile \"GT\\n\"", "Sleep 1", "ReadFile 127",
        "WriteFile \"\\n\"", "PurgeComm 12", "WriteFile \"GH\\n\"", "Sleep 1", "ReadFile 127",
    };
    expected.insert(expected.end(), exchanges.begin(), exchanges.end());
    EXPECT_EQ(fake::Trace(), expected);

    // 115200 baud, 8 data bits, no parity, one stop bit.
    std::vector<fake::Call> set = fake::CallsOf("SetCommState");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].dcb.BaudRate, 115200u);
    EXPECT_EQ(set[0].dcb.ByteSize, 8);
    EXPECT_EQ(set[0].dcb.Parity, NOPARITY);
    EXPECT_EQ(set[0].dcb.StopBits, ONESTOPBIT);

    // The run leaves the port open; closing it purges and releases it.
    EXPECT_TRUE(gSerial.IsOpened());
    fake::ForgetCalls();
    EXPECT_EQ(gSerial.Close(), 1);
    EXPECT_EQ(fake::Trace(), Lines({"PurgeComm 3", "CloseHandle"}));
    EXPECT_FALSE(fake::PortOpen());
}

std::string Repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

TEST_F(FrontEndTest, DeviceIsCutAndUpperCasedBeforeOpen) {
    struct Case {
        std::string device;
        std::string shown; // in the verbose open-failure line
        const char* portName;
    };
    const Case cases[] = {
        {"com3", "COM3", "COM3"},
        {"cOm3\xe4z", "COM3\xe4Z", "COM3"}, // bytes above 0x7F stay as they are
        // Control bytes are shown escaped: no escape sequence reaches the user's terminal.
        {"\x1b[31mcom9", "\\x1b[31MCOM9", "COM9"},
        {"com3\t\x7f\x01\r\n", "COM3\\x09\\x7f\\x01\\x0d\\x0a", "COM3"},
        {std::string(70, '\x1b'), Repeated("\\x1b", 63), "COM1"}, // the longest line shown
        // 70 characters: only the first 63 are used, so the port number is cut off.
        {std::string(60, 'x') + "com12" + std::string(5, 'y'), std::string(60, 'X') + "COM",
         "COM1"},
    };
    for (const Case& c : cases) {
        for (bool verbose : {false, true}) {
            SCOPED_TRACE(c.device + (verbose ? " verbose" : " quiet"));
            SetUp();
            fake::FailCall("CreateFileA");
            RunResult run =
                verbose ? RunClimora({"-v", "-d", c.device}) : RunClimora({"-d", c.device});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, verbose ? Banner() + c.shown + ": Error: Open Port\n" : "NaN\n");
            EXPECT_EQ(fake::Trace(),
                      Lines({std::string("CreateFileA ") + c.portName + " 0xc0000000 0 3 0"}));
        }
    }
}

// Every way a run can end. The lines stand for verbose mode; in quiet mode the failure line is
// "NaN". (The wordings for a failure without a port message cannot occur: CSerial sets one on
// every failure that the run reports.)
TEST_F(FrontEndTest, RunReportsEachFailureAndStopsThere) {
    struct Case {
        const char* name;
        const char* failCall; // made to fail, or null
        int k;
        Lines replies;
        const char* printed; // readings before the end
        const char* failure; // verbose failure line, or null for success
        Lines written;
    };
    const Lines both = {"\n", "GT\n", "\n", "GH\n"};
    const Lines temperature = {"\n", "GT\n"};
    const Case cases[] = {
        {"open port", "CreateFileA", 1, {}, "", "COM3: Error: Open Port", {}},
        {"get state", "GetCommState", 1, {}, "", "COM3: Error: Get DCB Error", {}},
        {"set state", "SetCommState", 1, {}, "", "COM3: Error: Set DCB", {}},
        {"set timeouts", "SetCommTimeouts", 1, {}, "", "COM3: Error: Set Timeout", {}},
        {"properties", "GetCommProperties", 1, {}, "", "COM3: Error: Get properties", {}},
        {"command write", "WriteFile", 2, {"20\n"}, "", "ERROR: Error: Write", temperature},
        {"read", "ReadFile", 1, {"20\n"}, "", "ERROR: Error: Read", temperature},
        {"silence", nullptr, 0, {""}, "", "ERROR: No response.", temperature},
        {"no number", nullptr, 0, {"ERR\r\n"}, "", "ERROR: Invalid response.", temperature},
        {"cut", nullptr, 0, {"2"}, "", "ERROR: Incomplete response.", temperature},
        {"humidity write",
         "WriteFile",
         4,
         {"20\n", "50\n"},
         "20.00\n",
         "ERROR: Error: Write",
         both},
        {"humidity read", "ReadFile", 2, {"20\n", "50\n"}, "20.00\n", "ERROR: Error: Read", both},
        {"humidity silence", nullptr, 0, {"20\n", ""}, "20.00\n", "ERROR: No response.", both},
        {"humidity nan",
         nullptr,
         0,
         {"20\n", "nan\n"},
         "20.00\n",
         "ERROR: Invalid response.",
         both},
        {"humidity cut",
         nullptr,
         0,
         {"20\n", "41.2"},
         "20.00\n",
         "ERROR: Incomplete response.",
         both},
        // Failures that the run does not examine.
        {"line feed write", "WriteFile", 1, {"20\n", "50\n"}, "20.00\n50.00\n", nullptr, both},
        {"second line feed", "WriteFile", 3, {"20\n", "50\n"}, "20.00\n50.00\n", nullptr, both},
        {"flush", "PurgeComm", 0, {"20\n", "50\n"}, "20.00\n50.00\n", nullptr, both},
    };
    for (const Case& c : cases) {
        for (bool verbose : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (verbose ? " verbose" : " quiet"));
            SetUp();
            if (c.failCall) {
                fake::FailCall(c.failCall, c.k);
            }
            for (const std::string& reply : c.replies) {
                fake::QueueReply(reply);
            }
            RunResult run =
                verbose ? RunClimora({"-v", "-a", "-d", "COM3"}) : RunClimora({"-a", "-d", "COM3"});
            std::string end = !c.failure ? "" : verbose ? std::string(c.failure) + "\n" : "NaN\n";
            EXPECT_EQ(run.out, (verbose ? Banner() : "") + c.printed + end);
            EXPECT_EQ(run.status, c.failure ? 1 : 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(Written(), c.written);
            // The run never closes the port; one held after a partial Open stays held.
            EXPECT_TRUE(fake::CallsOf("CloseHandle").empty());
            bool created = !c.failCall || strcmp(c.failCall, "CreateFileA") != 0;
            EXPECT_EQ(gSerial.IsOpened(), created);
        }
    }
}

TEST_F(FrontEndTest, ShortCommandWriteStillCountsAsSent) {
    fake::ShortWrite(2, 1);
    fake::QueueReply("19.75\r\n");
    RunResult run = RunClimora({"-d", "COM3"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "19.75\n");
}

TEST_F(FrontEndTest, EachKindOfAnswerHasItsOwnOutput) {
    // What counts as a reading is the sensor's rule (sensor_test.cpp); here, what a user sees.
    struct Case {
        std::string answer;
        const char* printed; // the reading, or the verbose failure line
        int status;
    };
    const Case cases[] = {
        {"23.45\r\n", "23.45", 0},
        {"33.335\r\n", "33.33", 0}, // single precision: 33.34 in double
        {"2", "ERROR: Incomplete response.", 1},
        {"23.45", "ERROR: Incomplete response.", 1},
        {"\r\n", "ERROR: Incomplete response.", 1},
        {"23,45\r\n", "ERROR: Invalid response.", 1},
        {"1e39\r\n", "ERROR: Invalid response.", 1},
        {std::string("23\0"
                     "45\r\n",
                     7),
         "ERROR: Invalid response.", 1},
    };
    for (const Case& c : cases) {
        for (bool verbose : {false, true}) {
            SCOPED_TRACE("answer \"" + c.answer + "\"" + (verbose ? " verbose" : " quiet"));
            SetUp();
            fake::QueueReply(c.answer);
            fake::QueueReply("50\r\n");
            RunResult run =
                verbose ? RunClimora({"-v", "-a", "-d", "COM3"}) : RunClimora({"-a", "-d", "COM3"});
            std::string start = verbose ? Banner() : "";
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(run.err, "");
            if (c.status == 0) {
                EXPECT_EQ(run.out, start + c.printed + "\n50.00\n");
            } else {
                // The humidity is not asked for after an answer that is no reading.
                EXPECT_EQ(run.out, start + (verbose ? c.printed : "NaN") + "\n");
                EXPECT_EQ(Written(), Lines({"\n", "GT\n"}));
            }
        }
    }
}

TEST_F(FrontEndTest, LargeFiniteAnswersPrintInFull) {
    struct Case {
        const char* answer;
        float value;
    };
    const Case cases[] = {
        {"3e38", 3e38f},
        {"3.4028235e38", 3.4028235e38f}, // the largest single-precision value
        {"-3e38", -3e38f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        SetUp();
        fake::QueueReply(std::string(c.answer) + "\r\n");
        RunResult run = RunClimora({"-d", "COM3"});
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(std::regex_match(run.out, std::regex("-?[0-9]{39}\\.00\n"))) << run.out;
        EXPECT_EQ(strtod(run.out.c_str(), nullptr), (double)c.value);
    }
}

TEST_F(FrontEndTest, ReplyIsTakenInOneReadOfAtMost127Bytes) {
    // 132 bytes arrive at once: the read takes 127, the last of them the digit 4, so the number
    // is cut; the rest ("2.5\r\n") is never read as the reading.
    fake::QueueReply(std::string(126, ' ') + "42.5\r\n");
    RunResult run = RunClimora({"-v", "-d", "COM3"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, Banner() + "ERROR: Incomplete response.\n");
    SetUp();
    // 121 blanks, "42.5" and its line end fill the 127 bytes exactly.
    fake::QueueReply(std::string(121, ' ') + "42.5\r\n");
    fake::QueueReply("55.1\r\n");
    run = RunClimora({"-a", "-d", "COM3"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "42.50\n55.10\n");
    std::vector<fake::Call> reads = fake::CallsOf("ReadFile");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].arg[0], 127u);
    EXPECT_EQ(reads[1].arg[0], 127u);

    // A sign, 123 zeros, two digits and a line feed fill the buffer; the terminator goes right
    // behind them.
    SetUp();
    fake::QueueReply("-" + std::string(123, '0') + "12\n");
    run = RunClimora({"-d", "COM3"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "-12.00\n");
}

TEST_F(FrontEndDeathTest, PortIsClosedAtExit) {
    // At exit the program's serial object purges and closes the port, also after an Open that
    // failed once the port was held.
    struct Case {
        const char* failCall;
        int status;
        const char* lastCalls;
    };
    const Case cases[] = {
        {nullptr, 0, "fake: ReadFile 127\\s+fake: PurgeComm 3\\s+fake: CloseHandle\\s*$"},
        {"SetCommTimeouts", 1,
         "fake: SetCommTimeouts 1 0 1 0 0\\s+fake: PurgeComm 3\\s+fake: CloseHandle\\s*$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failCall ? c.failCall : "success");
        SetUp();
        EXPECT_EXIT(
            {
                if (c.failCall) {
                    fake::FailCall(c.failCall);
                }
                fake::QueueReply("20\n");
                fake::SetEcho(true);
                exit(RunClimora({"-d", "COM3"}, KLeaveStderr).status);
            },
            testing::ExitedWithCode(c.status), c.lastCalls);
    }
}

} // namespace
