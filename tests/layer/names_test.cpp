// Port names: which names denote which device, and that CreateFileA opens nothing else.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "private_dev.h"
#include "pty_pair.h"

namespace {

struct NameCase {
    const char* name;
    const char* path; // null: the name is refused
};

const NameCase KNameCases[] = {
    {"COM1", "/dev/ttyS0"},
    {"COM2", "/dev/ttyS1"},
    {"COM9", "/dev/ttyS8"},
    {"COM10", "/dev/ttyS9"},
    {"COM99", "/dev/ttyS98"},
    {"\\\\.\\COM1", "/dev/ttyS0"},
    {"\\\\.\\COM15", "/dev/ttyS14"},
    {"\\\\.\\COM99", "/dev/ttyS98"},
    {"COM0", nullptr},
    {"COM100", nullptr},
    {"COM3x", nullptr},
    {"com3", nullptr},
    {"", nullptr},
    {"COM", nullptr},
    {"COM01", nullptr},
    {"COM-1", nullptr},
    {"COM+3", nullptr},
    {"COM 3", nullptr},
    {" COM3", nullptr},
    {"COM3 ", nullptr},
    {"COM3\n", nullptr},
    {"xCOM3", nullptr},
    {"COM3/../../etc/passwd", nullptr},
    {"/dev/ttyS2", nullptr},
    {"\\\\.\\COM0", nullptr},
    {"\\\\.\\COM", nullptr},
    {"\\\\.\\com3", nullptr},
    {"\\.\\COM3", nullptr},
    {"\\\\?\\COM3", nullptr},
    {"\\\\.\\\\\\.\\COM3", nullptr},
    {"\\\\.\\COM3\\", nullptr},
};

TEST(PortPathFromName, MapsComNumbersToTtySAndRefusesEverythingElse) {
    for (const NameCase& c : KNameCases) {
        char path[32];
        strcpy(path, "untouched");
        bool mapped = PortPathFromName(c.name, path, sizeof path);
        if (c.path) {
            EXPECT_TRUE(mapped) << '"' << c.name << '"';
            EXPECT_STREQ(path, c.path) << '"' << c.name << '"';
        } else {
            EXPECT_FALSE(mapped) << '"' << c.name << "\" gave " << path;
        }
    }
}

TEST(PortPathFromName, RefusesNullAndTooSmallBuffers) {
    char path[32];
    EXPECT_FALSE(PortPathFromName(nullptr, path, sizeof path));
    EXPECT_FALSE(PortPathFromName("COM1", nullptr, 0));
    char small[11]; // "/dev/ttyS14" needs 12 bytes
    EXPECT_FALSE(PortPathFromName("COM15", small, sizeof small));
    EXPECT_TRUE(PortPathFromName("COM15", path, sizeof path));
}

// CreateFileA itself, in a private mount namespace whose /dev holds a pty bound to /dev/ttyS2
// (COM3) and no other serial port: the simulator's runner's /dev (private_dev.h). The steps run
// in a child process; its exit code names the first step that went wrong.
enum ChildResult {
    KChildOk = 0,
    KChildNoNamespace = 77,
    KChildPrivate = 10,
    KChildReopenPty,
    KChildTmpfs,
    KChildBind,
    KChildExtras,
    KChildTtyS0Visible,
    KChildWrongNameOpened,
    KChildCreationModeOpened,
    KChildCom3Refused,
    KChildSecondOpen,
    KChildWrite,
    KChildClose,
    KChildReopenAfterClose,
    KChildAbsentPortOpened,
};

// Names that must not open COM3, although /dev/ttyS2 is there and free.
const char* const KNamesNotCom3[] = {
    "COM3x",       "com3",      " COM3",       "COM3 ",      "COM03", "COM+3", "\\\\.\\COM3\\",
    "\\\\?\\COM3", "\\.\\COM3", "\\\\.\\com3", "/dev/ttyS2", "ttyS2", "COM3/", nullptr,
};

HANDLE Create(const char* name, DWORD creation = OPEN_EXISTING) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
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
    struct stat console;
    if (stat("/dev/ttyS0", &console) == 0 || errno != ENOENT) {
        return KChildTtyS0Visible; // the real console must be out of reach before any open
    }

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
    if (Create("\\\\.\\COM3") != INVALID_HANDLE_VALUE) {
        return KChildSecondOpen; // the same port under its other spelling: still exclusive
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
    if (Create("COM4") != INVALID_HANDLE_VALUE) {
        return KChildAbsentPortOpened;
    }
    return KChildOk;
}

TEST(CreateFileA, OpensComPortsOnlyByTheirDevicePath) {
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
                        "covered only through PortPathFromName and OpenPortPath";
    }
    ASSERT_EQ(result, KChildOk) << "failing step, see ChildResult";
    EXPECT_EQ(pty.Read(9), "via COM3\n");
}

} // namespace
