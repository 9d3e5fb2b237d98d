// Port names: which names are COM names, and that CreateFileA, with the machine's own places
// (XDG_CONFIG_HOME, HOME, /etc/climora/ports, /dev/ttyS), opens nothing else.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "private_dev.h"
#include "pty_pair.h"

namespace {

struct NameCase {
    const char* name;
    int number; // 0: the name is refused
};

const NameCase KNameCases[] = {
    {"COM1", 1},
    {"COM2", 2},
    {"COM9", 9},
    {"COM10", 10},
    {"COM99", 99},
    {"\\\\.\\COM1", 1},
    {"\\\\.\\COM15", 15},
    {"\\\\.\\COM99", 99},
    {"COM0", 0},
    {"COM100", 0},
    {"COM3x", 0},
    {"com3", 0},
    {"", 0},
    {"COM", 0},
    {"COM01", 0},
    {"COM-1", 0},
    {"COM+3", 0},
    {"COM 3", 0},
    {" COM3", 0},
    {"COM3 ", 0},
    {"COM3\n", 0},
    {"xCOM3", 0},
    {"COM3/../../etc/passwd", 0},
    {"/dev/ttyS2", 0},
    {"\\\\.\\COM0", 0},
    {"\\\\.\\COM", 0},
    {"\\\\.\\com3", 0},
    {"\\.\\COM3", 0},
    {"\\\\?\\COM3", 0},
    {"\\\\.\\\\\\.\\COM3", 0},
    {"\\\\.\\COM3\\", 0},
    {nullptr, 0},
};

TEST(PortNumber, TakesComOneToNinetyNineInBothFormsAndRefusesEverythingElse) {
    for (const NameCase& c : KNameCases) {
        EXPECT_EQ(PortNumber(c.name), c.number) << '"' << (c.name ? c.name : "(null)") << '"';
    }
}

// CreateFileA itself, in a private mount namespace whose /dev holds a pty bound to /dev/ttyS2
// (COM3) and no other serial port (the simulator's runner's /dev, private_dev.h), whose /etc is
// an empty tmpfs but for the system's port link /etc/climora/ports/com4 -> /dev/ttyS2, and whose
// /tmp holds the user's: /tmp/home/.config/climora/ports/com5 -> /dev/ttyS2 and
// /tmp/xdg/climora/ports/com4 -> /dev/ttyUSB0 (absent), and, run as root, another user's:
// /tmp/other/.config/climora/ports (owned by uid 65534) with com3 and com4 -> /dev/ttyUSB0. The
// steps run in a child process; its exit code names the first step that went wrong.
enum ChildResult {
    KChildOk = 0,
    KChildNoNamespace = 77,
    KChildPrivate = 10,
    KChildReopenPty,
    KChildTmpfs,
    KChildBind,
    KChildExtras,
    KChildPlaces,
    KChildTtyS0Visible,
    KChildWrongNameOpened,
    KChildCreationModeOpened,
    KChildCom3Refused,
    KChildSecondOpen,
    KChildWrite,
    KChildClose,
    KChildReopenAfterClose,
    KChildLinkStep, // + the index of the failing row of KLinkSteps
};

// Names that must not open COM3, although /dev/ttyS2 is there and free.
const char* const KNamesNotCom3[] = {
    "COM3x",       "com3",      " COM3",       "COM3 ",      "COM03", "COM+3", "\\\\.\\COM3\\",
    "\\\\?\\COM3", "\\.\\COM3", "\\\\.\\com3", "/dev/ttyS2", "ttyS2", "COM3/", nullptr,
};

// The environment of a step, the name opened, and whether it opens (then "via NAME" is sent).
struct LinkStep {
    const char* configHome; // XDG_CONFIG_HOME; null: unset
    const char* home;       // HOME; null: unset
    const char* name;
    bool opens;
    bool asRoot = false; // only where the test runs as root (the other user's directory)
};

const LinkStep KLinkSteps[] = {
    {nullptr, "/tmp/home", "COM4", true},     // the system's link
    {nullptr, "/tmp/home", "COM5", true},     // the user's, under HOME
    {"/tmp/xdg", "/tmp/home", "COM4", false}, // the user's com4 leads nowhere: no fallback
    {"/tmp/xdg", "/tmp/home", "COM5", false}, // XDG_CONFIG_HOME replaces ~/.config; no ttyS4
    {nullptr, nullptr, "COM4", true},         // no user directory at all
    {nullptr, nullptr, "COM5", false},
    {nullptr, "/tmp/home", "COM6", false}, // no entry and no node
    // Root with a HOME that another user controls: that user's links are not followed; the
    // system's link and the node are taken.
    {nullptr, "/tmp/other", "COM3", true, true},
    {nullptr, "/tmp/other", "COM4", true, true},
};

// Whether the steps for another user's directory run: they need root outside any user
// namespace (a chown to an unmapped user fails there). Decided before the fork.
const bool gAsRoot = geteuid() == 0;

bool Runs(const LinkStep& step) {
    return !step.asRoot || gAsRoot;
}

std::string SentByLinkSteps() {
    std::string sent;
    for (const LinkStep& step : KLinkSteps) {
        sent += step.opens && Runs(step) ? std::string("via ") + step.name + "\n" : "";
    }
    return sent;
}

HANDLE Create(const char* name, DWORD creation = OPEN_EXISTING) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
}

bool SetVariable(const char* name, const char* value) {
    return value ? setenv(name, value, 1) == 0 : unsetenv(name) == 0;
}

// The namespace's /etc and /tmp: tmpfs file systems holding only the links described above.
bool MakePlaces() {
    const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (mount("links", "/etc", "tmpfs", flags, "mode=0755,size=64k") != 0 ||
        mount("links", "/tmp", "tmpfs", flags, "mode=0755,size=64k") != 0) {
        return false;
    }
    std::error_code error;
    for (const char* dir :
         {"/etc/climora/ports", "/tmp/home/.config/climora/ports", "/tmp/xdg/climora/ports"}) {
        std::filesystem::create_directories(dir, error);
    }
    bool made = symlink("/dev/ttyS2", "/etc/climora/ports/com4") == 0 &&
                symlink("/dev/ttyS2", "/tmp/home/.config/climora/ports/com5") == 0 &&
                symlink("/dev/ttyUSB0", "/tmp/xdg/climora/ports/com4") == 0;
    if (made && gAsRoot) {
        const char* other = "/tmp/other/.config/climora/ports";
        std::filesystem::create_directories(other, error);
        made = symlink("/dev/ttyUSB0", "/tmp/other/.config/climora/ports/com3") == 0 &&
               symlink("/dev/ttyUSB0", "/tmp/other/.config/climora/ports/com4") == 0 &&
               chown(other, 65534, 65534) == 0;
    }
    return made;
}

int RunLinkSteps() {
    for (size_t i = 0; i < sizeof KLinkSteps / sizeof KLinkSteps[0]; ++i) {
        const LinkStep& step = KLinkSteps[i];
        if (!Runs(step)) {
            continue;
        }
        if (!SetVariable("XDG_CONFIG_HOME", step.configHome) || !SetVariable("HOME", step.home)) {
            return KChildLinkStep + (int)i;
        }
        HANDLE h = Create(step.name);
        if ((h != INVALID_HANDLE_VALUE) != step.opens) {
            return KChildLinkStep + (int)i;
        }
        if (h != INVALID_HANDLE_VALUE) {
            std::string text = std::string("via ") + step.name + "\n";
            DWORD put = 0;
            bool sent = WriteFile(h, text.data(), (DWORD)text.size(), &put, nullptr);
            if (!CloseHandle(h) || !sent || put != text.size()) {
                return KChildLinkStep + (int)i;
            }
        }
    }
    return KChildOk;
}

int RunInNamespace(const char* slavePath) {
    PrivateDevFailure failure;
    if (!MakePrivateDev(slavePath, "/dev/ttyS2", failure)) {
        switch (failure.step) {
        case KDevNamespace:
            return KChildNoNamespace;
        case KDevPrivate:
            return KChildPrivate;
        case KDevSource:
            return KChildReopenPty;
        case KDevTmpfs:
            return KChildTmpfs;
        case KDevNode:
            return KChildBind;
        default:
            return KChildExtras;
        }
    }
    if (!MakePlaces()) {
        return KChildPlaces;
    }
    // Confined as the simulator's runner confines its command: the layer needs no capability.
    if (!SealPrivateDev(failure)) {
        return KChildNoNamespace;
    }
    struct stat console;
    if (stat("/dev/ttyS0", &console) == 0 || errno != ENOENT) {
        return KChildTtyS0Visible; // the real console must be out of reach before any open
    }
    SetVariable("XDG_CONFIG_HOME", nullptr);
    SetVariable("HOME", "/tmp/home");

    for (const char* const* name = KNamesNotCom3; *name; ++name) {
        HANDLE h = Create(*name);
        if (h != INVALID_HANDLE_VALUE) {
            return KChildWrongNameOpened;
        }
    }
    if (Create("COM3", 2 /* CREATE_ALWAYS */) != INVALID_HANDLE_VALUE) {
        return KChildCreationModeOpened;
    }
    HANDLE h = Create("COM3");
    if (h == INVALID_HANDLE_VALUE) {
        return KChildCom3Refused;
    }
    if (Create("\\\\.\\COM3") != INVALID_HANDLE_VALUE || Create("COM4") != INVALID_HANDLE_VALUE) {
        return KChildSecondOpen; // the same port under another name: still exclusive
    }
    DWORD put = 0;
    if (!WriteFile(h, "via COM3\n", 9, &put, nullptr) || put != 9) {
        return KChildWrite;
    }
    if (!CloseHandle(h)) {
        return KChildClose;
    }
    h = Create("\\\\.\\COM3");
    if (h == INVALID_HANDLE_VALUE) {
        return KChildReopenAfterClose;
    }
    CloseHandle(h);
    return RunLinkSteps();
}

TEST(CreateFileA, OpensComPortsOnlyThroughTheirLinksOrDeviceNodes) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(RunInNamespace(pty.slavePath));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    int result = WEXITSTATUS(status);
    if (result == KChildNoNamespace) {
        GTEST_SKIP() << "no private mount namespace here (unshare refused): CreateFileA is "
                        "covered only through PortNumber, ResolvePort and OpenPortName";
    }
    ASSERT_EQ(result, KChildOk) << "failing step, see ChildResult (from KChildLinkStep on: the "
                                   "row of KLinkSteps)";
    std::string sent = "via COM3\n" + SentByLinkSteps();
    EXPECT_EQ(pty.Read(sent.size()), sent);
}

} // namespace
