// The layer on a real pseudo-terminal: opening, exclusivity, settings, modem lines, writing,
// purging, and how every call treats a handle that is no open port.
//
// Index:
//   PortTest                                                 a pty's slave opened as climora
//                                                            opens a port (OpenLikeCSerial)
//   OpenPortPath.*                                           raw from the start, exclusive open
//                                                            and another's lock, slots, devices
//                                                            that fail, the fatal signal
//   EveryRate..., StopBits..., RefusedSettings..., FlowControl..., ModemLines...   settings
//   LargeWrite..., WriteFile.*, WriteAfterHangUp..., Purge...        writing and purging
//   Properties..., NullArguments..., Handles.*, Sleep.*      the other calls
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty_pair.h"

namespace {

class PortTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        h = OpenLikeCSerial(pty.slavePath);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    DCB State() { return CommState(h); }

    PtyPair pty;
    HANDLE h = INVALID_HANDLE_VALUE;
};

// Every byte value passes both ways unchanged: no echo, no CR/LF or other translation, no
// signal or flow characters taken out.
void ExpectTransparent(HANDLE h, const PtyPair& pty) {
    std::string bytes = AllByteValues();
    pty.Write(bytes);
    EXPECT_EQ(ReadPort(h, 256, ReadTimeouts(0, 0, 2000)), bytes);
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(h, bytes.data(), 256, &put, nullptr));
    EXPECT_EQ(put, 256u);
    EXPECT_EQ(pty.Read(257, 300), bytes) << "exactly the bytes written, nothing echoed";
}

TEST(OpenPortPath, PortIsRawFromTheStart) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    HANDLE h = OpenPortPath(pty.slavePath);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ExpectTransparent(h, pty);
    CloseHandle(h);
}

TEST_F(PortTest, RawModeAfterSetCommState) {
    TermState t = pty.SlaveTerm();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
    ExpectTransparent(h, pty);
}

TEST(OpenPortPath, ExclusiveUntilClosed) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    HANDLE first = OpenPortPath(pty.slavePath);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Also as root, whom TIOCEXCL does not stop: the lock does.
    EXPECT_EQ(OpenPortPath(pty.slavePath), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(first));
    HANDLE again = OpenPortPath(pty.slavePath);
    ASSERT_NE(again, INVALID_HANDLE_VALUE) << "closing releases the port";
    ASSERT_TRUE(CloseHandle(again));

    // A port that another program holds locked stays closed to us until it lets go.
    int other = open(pty.slavePath, O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(OpenPortPath(pty.slavePath), INVALID_HANDLE_VALUE);
    close(other);
    again = OpenPortPath(pty.slavePath);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

// Whether the terminal behind fd is held exclusively (TIOCEXCL), as another program sees it.
bool HeldExclusively(int fd) {
    int held = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &held), 0);
    return held != 0;
}

// A program that holds the port with TIOCEXCL alone (no flock) keeps it, also against root,
// whose open() TIOCEXCL does not stop: the port is refused and the program's lock stays. The
// layer clears only the lock it set itself.
TEST(OpenPortPath, RespectsAndKeepsAnotherProgramsExclusiveLock) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    int other = open(pty.slavePath, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    HANDLE h = OpenPortPath(pty.slavePath);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "a port held exclusively was opened";
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    EXPECT_TRUE(HeldExclusively(other)) << "the other program's lock was cleared";

    ASSERT_EQ(ioctl(other, TIOCNXCL), 0);
    h = OpenPortPath(pty.slavePath);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(HeldExclusively(other)) << "the layer's own lock";
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(HeldExclusively(other)) << "released at close";
    close(other);
}

TEST(OpenPortPath, RunsOutOfSlotsCleanlyAndReusesThem) {
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<HANDLE> open;
    for (int i = 0; i < 64; ++i) {
        ptys.emplace_back(new PtyPair);
        ASSERT_TRUE(ptys.back()->Ok());
        HANDLE h = OpenPortPath(ptys.back()->slavePath);
        if (h == INVALID_HANDLE_VALUE) {
            break;
        }
        open.push_back(h);
    }
    ASSERT_LT(open.size(), 64u) << "the slot table has no end";
    ASSERT_FALSE(open.empty());
    // The refused open took nothing: its pty is still free for another program.
    int fd = ::open(ptys.back()->slavePath, O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);

    ASSERT_TRUE(CloseHandle(open.back()));
    open.pop_back();
    HANDLE h = OpenPortPath(ptys.back()->slavePath);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "a closed slot is used again";
    open.push_back(h);
    for (HANDLE each : open) {
        EXPECT_TRUE(CloseHandle(each));
    }
}

TEST(OpenPortPath, DeviceThatIsNoTerminalFailsGetCommState) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    char pipePath[64];
    snprintf(pipePath, sizeof pipePath, "/proc/self/fd/%d", pipeFds[0]);
    for (const char* path : {"/dev/null", (const char*)pipePath}) {
        HANDLE h = OpenPortPath(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
        DCB dcb;
        memset(&dcb, 0, sizeof dcb);
        EXPECT_FALSE(GetCommState(h, &dcb)) << path;
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        EXPECT_FALSE(SetCommState(h, &dcb)) << path;
        EXPECT_TRUE(CloseHandle(h)) << path;
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(OpenPortPath, MissingDeviceFails) {
    EXPECT_EQ(OpenPortPath("/nonexistent/ttyS5"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenPortPath(nullptr), INVALID_HANDLE_VALUE);
}

const DWORD KRates[] = {1200,  2400,  4800,   9600, 14400,  19200, 28800,
                        38400, 57600, 115200, 300,  230400, 12345};

TEST_F(PortTest, EveryRateIsSetAndReadBack) {
    for (DWORD rate : KRates) {
        DCB dcb = State();
        dcb.BaudRate = rate;
        ASSERT_TRUE(SetCommState(h, &dcb)) << rate;
        TermState t = pty.SlaveTerm();
        EXPECT_EQ(t.c_ospeed, rate);
        EXPECT_EQ(t.c_ispeed, rate);
        EXPECT_EQ(State().BaudRate, rate);
    }
}

// Attributes that a refused SetCommState must leave as they were.
bool SameTerm(const TermState& a, const TermState& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_ispeed == b.c_ispeed && a.c_ospeed == b.c_ospeed &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(PortTest, StopBitsOnAPty) {
    for (BYTE stop : {TWOSTOPBITS, ONESTOPBIT}) {
        DCB dcb = State();
        dcb.StopBits = stop;
        ASSERT_TRUE(SetCommState(h, &dcb));
        EXPECT_EQ((pty.SlaveTerm().c_cflag & CSTOPB) != 0, stop == TWOSTOPBITS);
        EXPECT_EQ(State().StopBits, stop);
    }
}

struct Refusal {
    const char* what;
    void (*change)(DCB*);
};

// Each also asks for another rate and for flow control, which must not slip through either.
const Refusal KRefusals[] = {
    {"1.5 stop bits with 8 data bits (refused by the layer)",
     [](DCB* d) { d->StopBits = ONE5STOPBITS; }},
    {"DSR flow (refused by the layer)", [](DCB* d) { d->fOutxDsrFlow = 1; }},
    // A pty carries 8-bit bytes without parity and says so by resetting CSIZE and PARENB.
    {"7 data bits (refused by the pty)", [](DCB* d) { d->ByteSize = 7; }},
    {"even parity (refused by the pty)", [](DCB* d) { d->Parity = EVENPARITY; }},
};

TEST_F(PortTest, RefusedSettingsChangeNothing) {
    for (const Refusal& r : KRefusals) {
        TermState before = pty.SlaveTerm();
        DCB stateBefore = State();
        DCB dcb = stateBefore;
        dcb.BaudRate = 2400;
        dcb.fOutX = 1;
        dcb.fInX = 1;
        r.change(&dcb);
        EXPECT_FALSE(SetCommState(h, &dcb)) << r.what;
        EXPECT_TRUE(SameTerm(before, pty.SlaveTerm())) << r.what;
        DCB stateAfter = State();
        EXPECT_EQ(stateAfter.BaudRate, stateBefore.BaudRate) << r.what;
        EXPECT_EQ(stateAfter.ByteSize, stateBefore.ByteSize) << r.what;
        EXPECT_EQ(stateAfter.Parity, stateBefore.Parity) << r.what;
        EXPECT_EQ(stateAfter.fOutX, stateBefore.fOutX) << r.what;
    }
}

TEST_F(PortTest, FlowControlReachesTheDevice) {
    DCB dcb = State();
    dcb.fOutxCtsFlow = 1;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.fParity = 1;
    dcb.XonChar = 0x01;
    dcb.XoffChar = 0x02;
    ASSERT_TRUE(SetCommState(h, &dcb));
    TermState t = pty.SlaveTerm();
    EXPECT_EQ(t.c_cflag & CRTSCTS, (tcflag_t)CRTSCTS);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK), (tcflag_t)(IXON | IXOFF | INPCK));
    EXPECT_EQ(t.c_cc[VSTART], 0x01);
    EXPECT_EQ(t.c_cc[VSTOP], 0x02);
    DCB back = State();
    EXPECT_TRUE(back.fOutxCtsFlow);
    EXPECT_TRUE(back.fOutX);
    EXPECT_TRUE(back.fInX);
    EXPECT_TRUE(back.fParity);
}

// A pty has no modem lines: asking for them directly fails, as it honestly must; setting the
// line modes through SetCommState does not, and the modes are remembered.
TEST_F(PortTest, ModemLinesOnAPty) {
    for (DWORD code : {SETDTR, CLRDTR, SETRTS, CLRRTS}) {
        EXPECT_FALSE(EscapeCommFunction(h, code)) << code;
    }
    EXPECT_FALSE(EscapeCommFunction(h, 99));
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(h, &status));

    EXPECT_EQ(State().fDtrControl, (DWORD)DTR_CONTROL_ENABLE);
    EXPECT_EQ(State().fRtsControl, (DWORD)RTS_CONTROL_ENABLE);
    DCB dcb = State();
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    ASSERT_TRUE(SetCommState(h, &dcb));
    EXPECT_EQ(State().fDtrControl, (DWORD)DTR_CONTROL_DISABLE);
    EXPECT_EQ(State().fRtsControl, (DWORD)RTS_CONTROL_DISABLE);
}

TEST_F(PortTest, LargeWriteArrivesIntact) {
    std::string data(64 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = (char)(i * 7 % 251);
    }
    std::string received;
    std::thread reader([&] { received = pty.Read(data.size(), 5000); });
    DWORD put = 0;
    BOOL ok = WriteFile(h, data.data(), (DWORD)data.size(), &put, nullptr);
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(put, data.size());
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";

    EXPECT_TRUE(WriteFile(h, "", 0, &put, nullptr));
    EXPECT_EQ(put, 0u);
}

// tcflow(fd, TCOOFF or TCOON) by its ioctl.
bool SuspendOutput(int fd, bool suspend) {
    return ioctl(fd, TCXONC, suspend ? TCOOFF : TCOON) == 0;
}

// Output suspended by another program (tcflow TCOOFF on its own descriptor): the write cannot
// finish and fails within its bound instead of waiting forever; the layer does not resume the
// output itself. Should the write wait on, a watchdog resumes the output after 20 s, and the
// write's success then fails the test.
TEST(WriteFile, FailsWhileOutputIsSuspendedByAnotherProgram) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    int other = open(pty.slavePath, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    HANDLE h = OpenLikeCSerial(pty.slavePath);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SuspendOutput(other, true));
    bool done = false;
    std::mutex lock;
    std::condition_variable finished;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        if (!finished.wait_for(held, std::chrono::seconds(20), [&] { return done; })) {
            SuspendOutput(other, false);
        }
    });
    DWORD put = 99;
    BOOL ok = WriteFile(h, "GT\n", 3, &put, nullptr);
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    EXPECT_FALSE(ok) << "the write waited until the output was resumed";
    EXPECT_EQ(put, 0u);

    ASSERT_TRUE(SuspendOutput(other, false));
    EXPECT_TRUE(WriteFile(h, "GH\n", 3, &put, nullptr)) << "the port writes again";
    EXPECT_EQ(pty.Read(3), "GH\n");
    CloseHandle(h);
    close(other);
}

TEST_F(PortTest, WriteAfterHangUpFails) {
    pty.CloseMaster();
    DWORD put = 99;
    EXPECT_FALSE(WriteFile(h, "GT\n", 3, &put, nullptr));
    EXPECT_EQ(put, 0u);
}

TEST_F(PortTest, PurgeDiscardsPendingInput) {
    pty.Write("stale answer\n");
    usleep(100 * 1000);
    ASSERT_TRUE(PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_EQ(ReadPort(h, 64, ReadTimeouts(MAXDWORD, 0, 0)), "");
    pty.Write("fresh");
    EXPECT_EQ(ReadPort(h, 5, ReadTimeouts(0, 0, 2000)), "fresh") << "the port still reads";

    EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    EXPECT_TRUE(PurgeComm(h, PURGE_TXCLEAR));
    EXPECT_TRUE(PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT));
    EXPECT_FALSE(PurgeComm(h, 0x10)) << "unknown flag";
}

TEST_F(PortTest, PropertiesOfAnOpenPort) {
    COMMPROP prop;
    memset(&prop, 0xA5, sizeof prop);
    ASSERT_TRUE(GetCommProperties(h, &prop));
    EXPECT_GE(prop.dwMaxBaud, 115200u);
}

TEST_F(PortTest, NullArgumentsFail) {
    EXPECT_FALSE(GetCommState(h, nullptr));
    EXPECT_FALSE(SetCommState(h, nullptr));
    EXPECT_FALSE(SetCommTimeouts(h, nullptr));
    EXPECT_FALSE(GetCommProperties(h, nullptr));
    EXPECT_FALSE(GetCommModemStatus(h, nullptr));
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(h, nullptr, 5, &count, nullptr));
    EXPECT_FALSE(WriteFile(h, nullptr, 5, &count, nullptr));
}

// Every call must refuse a handle that is no open port, without touching memory behind it.
TEST(Handles, EveryCallRefusesAHandleThatIsNoOpenPort) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    HANDLE live = OpenPortPath(pty.slavePath);
    ASSERT_NE(live, INVALID_HANDLE_VALUE);
    PtyPair other;
    ASSERT_TRUE(other.Ok());
    HANDLE closed = OpenPortPath(other.slavePath);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));

    int local = 0;
    uintptr_t at = (uintptr_t)live; // neighbours of a live slot, inside and outside the table
    const HANDLE bad[] = {
        INVALID_HANDLE_VALUE,    nullptr, &local, closed, (HANDLE)(at + 1), (HANDLE)(at - 1),
        (HANDLE)(at + (1 << 20))};
    for (HANDLE b : bad) {
        SCOPED_TRACE(testing::Message() << "handle " << b);
        DCB dcb;
        memset(&dcb, 0, sizeof dcb);
        COMMTIMEOUTS timeouts = ReadTimeouts(1, 0, 1);
        COMMPROP prop;
        char buffer[8];
        DWORD count = 5;
        EXPECT_FALSE(GetCommState(b, &dcb));
        EXPECT_FALSE(SetCommState(b, &dcb));
        EXPECT_FALSE(SetCommTimeouts(b, &timeouts));
        EXPECT_FALSE(GetCommProperties(b, &prop));
        EXPECT_FALSE(ReadFile(b, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(WriteFile(b, "x", 1, &count, nullptr));
        EXPECT_FALSE(PurgeComm(b, PURGE_RXCLEAR));
        EXPECT_FALSE(EscapeCommFunction(b, SETDTR));
        EXPECT_FALSE(GetCommModemStatus(b, &count));
        EXPECT_FALSE(CloseHandle(b));
    }
    EXPECT_EQ(local, 0);
    EXPECT_TRUE(CloseHandle(live)) << "the live port survived all that";
    EXPECT_FALSE(CloseHandle(live)) << "closing twice";
}

void OnAlarm(int) {}

// Runs body while SIGALRM (without SA_RESTART) interrupts the process every millisecond.
template <typename Body>
void UnderSignalStorm(Body body) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnAlarm;
    struct sigaction previous;
    sigaction(SIGALRM, &action, &previous);
    itimerval every = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    body();
    itimerval stop = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
}

// A signal that ends the process releases the port first: its TIOCEXCL, which would otherwise
// outlive the process on a terminal that someone else keeps open, is cleared, and the process
// still ends by that signal. An ignored signal stays ignored.
TEST(OpenPortPath, AFatalSignalReleasesThePort) {
    struct Case {
        int signo;
        bool ignored; // in the process before it opens the port
    };
    const Case cases[] = {
        {SIGHUP, false}, {SIGINT, false}, {SIGPIPE, false}, {SIGTERM, false}, {SIGHUP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << strsignal(c.signo) << (c.ignored ? " ignored" : ""));
        PtyPair pty;
        ASSERT_TRUE(pty.Ok());
        int watch = open(pty.slavePath, O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(watch, 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.ignored) {
                signal(c.signo, SIG_IGN);
            }
            HANDLE h = OpenPortPath(pty.slavePath);
            char opened = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
            if (write(ready[1], &opened, 1) != 1) {
                _exit(2);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char opened = 0;
        ASSERT_EQ(read(ready[0], &opened, 1), 1);
        close(ready[0]);
        EXPECT_EQ(opened, 'y');
        EXPECT_TRUE(HeldExclusively(watch));
        kill(child, c.signo);
        if (c.ignored) {
            usleep(100 * 1000);
            EXPECT_TRUE(HeldExclusively(watch)) << "the port was released, so the signal was not "
                                                   "ignored";
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.ignored ? SIGKILL : c.signo);
        if (!c.ignored) {
            EXPECT_FALSE(HeldExclusively(watch)) << "the lock outlived the process";
        }
        close(watch);
    }
}

TEST(Sleep, SleepsAtLeastTheTimeAskedEvenWhenInterrupted) {
    double start = NowMs();
    Sleep(30);
    EXPECT_GE(NowMs() - start, 30.0);
    UnderSignalStorm([] {
        double begin = NowMs();
        Sleep(50);
        EXPECT_GE(NowMs() - begin, 50.0);
    });
    start = NowMs();
    Sleep(0);
    EXPECT_LT(NowMs() - start, 200.0);
}

} // namespace
