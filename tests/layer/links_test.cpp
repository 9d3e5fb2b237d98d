// Port links: where a COM name is looked up (the user's directory as XDG has it, the system's,
// the ttyS node), and what opening the result does. The places are directories of a scratch
// tree handed to the layer as PortPlaces; the ports are pseudo-terminals of the test's own.
//
// Index:
//   PortLinks                                                the scratch tree of places
//   UserThenSystemThenNode..., NamesAndEntriesMatchExactly   the order of the places, the names
//   NeverFallsBackPast..., UserLinksCountOnlyForTheirOwner   what is never followed
//   OpensWhatTheEntryLeadsTo..., NeverOpensWhatIsNo...       what is opened
//   ExclusiveWhateverTheName...                              one lock whatever the name
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pty_pair.h"

namespace {

namespace fs = std::filesystem;

// A scratch tree: xdg/climora/ports (the user's directory under XDG_CONFIG_HOME),
// home/.config/climora/ports (under HOME), system/ (the system's) and dev/ttyS* (the nodes).
class PortLinks : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/climora-links-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char* dir :
             {"/xdg/climora/ports", "/home/.config/climora/ports", "/system", "/dev"}) {
            fs::create_directories(root + dir);
        }
        xdg = root + "/xdg";
        home = root + "/home";
        system = root + "/system";
        nodes = root + "/dev/ttyS";
        places = {xdg.c_str(), home.c_str(), system.c_str(), nodes.c_str()};
    }
    void TearDown() override { fs::remove_all(root); }

    // The directory of a place: "xdg", "home", "system" or "dev".
    std::string Dir(const std::string& place) const {
        return place == "xdg"    ? xdg + "/climora/ports"
               : place == "home" ? home + "/.config/climora/ports"
                                 : root + "/" + place;
    }
    void Link(const std::string& place, const std::string& name, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), (Dir(place) + "/" + name).c_str()), 0) << name;
    }
    void File(const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }
    // What ResolvePort gives for name, as "link <path>", "node <path>" or "refused".
    std::string Resolve(const char* name, size_t capacity = 4096) const {
        std::string path(capacity, '\0');
        PortSource source = ResolvePort(name, places, &path[0], capacity);
        path.resize(strlen(path.c_str()));
        return source == KPortLink   ? "link " + path
               : source == KPortNode ? "node " + path
                                     : "refused";
    }
    // Opens name among the places, writes its text and closes; true when it opened.
    bool OpenAndSend(const char* name, const std::string& text) const {
        HANDLE h = OpenPortName(name, places);
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(h, text.data(), (DWORD)text.size(), &put, nullptr));
        EXPECT_TRUE(CloseHandle(h));
        return true;
    }

    std::string root, xdg, home, system, nodes;
    PortPlaces places;
};

// Which entry of com3 wins, for the values of XDG_CONFIG_HOME and HOME a user may have. Every
// place holds a com3 that leads nowhere: the lookup only asks whether the entry is there.
TEST_F(PortLinks, UserThenSystemThenNodeWithTheUserDirectoryAsXdgHasIt) {
    struct Case {
        const char* configHome; // "=xdg" / "=home": the scratch directories; null: unset
        const char* home;
        const char* entries; // the places that hold com3
        const char* wins;    // "xdg", "home", "system" or "node"
    };
    const Case cases[] = {
        {"=xdg", "=home", "xdg home system", "xdg"},
        {"=xdg", "=home", "home system", "system"}, // XDG_CONFIG_HOME replaces ~/.config
        {"=xdg", "=home", "home", "node"},
        {nullptr, "=home", "xdg home system", "home"},
        {"", "=home", "xdg home system", "home"},
        {"relative/xdg", "=home", "xdg home system", "home"},
        {nullptr, "=home", "system", "system"},
        {nullptr, nullptr, "home system", "system"},
        {nullptr, "", "home system", "system"},
        {"", "relative/home", "home system", "system"},
        {nullptr, nullptr, "", "node"},
        {"=xdg", "=home", "", "node"},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        SetUp();
        std::string configHome = c.configHome ? c.configHome : "";
        std::string homeValue = c.home ? c.home : "";
        configHome = configHome == "=xdg" ? xdg : configHome;
        homeValue = homeValue == "=home" ? home : homeValue;
        places.configHome = c.configHome ? configHome.c_str() : nullptr;
        places.home = c.home ? homeValue.c_str() : nullptr;
        std::string entries = c.entries;
        for (const char* place : {"xdg", "home", "system"}) {
            if (entries.find(place) != std::string::npos) {
                Link(place, "com3", "/nonexistent/ttyUSB0");
            }
        }
        std::string wins = c.wins;
        std::string expected =
            wins == "node" ? "node " + nodes + "2" : "link " + Dir(wins) + "/com3";
        EXPECT_EQ(Resolve("COM3"), expected)
            << "XDG_CONFIG_HOME=" << (c.configHome ? c.configHome : "(unset)")
            << " HOME=" << (c.home ? c.home : "(unset)") << ", com3 in: " << c.entries;
    }
}

TEST_F(PortLinks, NamesAndEntriesMatchExactly) {
    Link("xdg", "com15", "/nonexistent/a");
    Link("xdg", "COM4", "/nonexistent/b");  // upper case: no entry of COM4
    Link("xdg", "com05", "/nonexistent/c"); // nor of COM5
    Link("system", "com5", "/nonexistent/d");
    std::string com15 = "link " + Dir("xdg") + "/com15";
    EXPECT_EQ(Resolve("COM15"), com15);
    EXPECT_EQ(Resolve("\\\\.\\COM15"), com15);
    EXPECT_EQ(Resolve("COM4"), "node " + nodes + "3");
    EXPECT_EQ(Resolve("COM5"), "link " + Dir("system") + "/com5");
    EXPECT_EQ(Resolve("COM99"), "node " + nodes + "98");
    for (const char* name : {"com15", "COM015", "COM100", "COM0", "", "COM15/"}) {
        EXPECT_EQ(Resolve(name), "refused") << '"' << name << '"';
    }
}

// A user directory that is missing or is a file is no entry; one that cannot be looked at, or a
// path that does not fit, stops the lookup: the ttyS node behind it is never taken instead.
TEST_F(PortLinks, NeverFallsBackPastWhatItCannotLookAt) {
    Link("system", "com3", "/nonexistent/system");
    fs::remove_all(xdg + "/climora");
    EXPECT_EQ(Resolve("COM3"), "link " + Dir("system") + "/com3") << "no climora directory";
    File(xdg + "/climora");
    EXPECT_EQ(Resolve("COM3"), "link " + Dir("system") + "/com3") << "climora is a file";
    fs::remove(xdg + "/climora");
    ASSERT_EQ(symlink("climora", (xdg + "/climora").c_str()), 0);
    EXPECT_EQ(Resolve("COM3"), "refused") << "a link loop (ELOOP)";

    std::string longHome = "/" + std::string(5000, 'h');
    places.configHome = nullptr;
    places.home = longHome.c_str();
    EXPECT_EQ(Resolve("COM3"), "refused") << "a HOME that does not fit";
    places.home = nullptr;
    size_t systemEntry = Dir("system").size() + 5; // "/com3"
    EXPECT_EQ(Resolve("COM3", systemEntry), "refused") << "buffer one byte short";
    EXPECT_EQ(Resolve("COM3", systemEntry + 1), "link " + Dir("system") + "/com3");
    places.systemDir = nullptr; // so that only the node's path counts
    EXPECT_EQ(Resolve("COM3", nodes.size() + 1), "refused") << "node path one byte short";
    EXPECT_EQ(Resolve("COM3", nodes.size() + 2), "node " + nodes + "2");
}

// Opening: the port the entry leads to, a chain of links like /dev/serial/by-id, and failure
// without fallback for an entry that leads nowhere or to something that is no terminal.
TEST_F(PortLinks, OpensWhatTheEntryLeadsToAndOnlyATerminal) {
    PtyPair user, system, node;
    ASSERT_TRUE(user.Ok() && system.Ok() && node.Ok());
    Link("home", "com2", user.slavePath);
    Link("system", "com2", system.slavePath);
    Link("dev", "ttyS1", node.slavePath);
    places.configHome = nullptr;
    EXPECT_TRUE(OpenAndSend("COM2", "user"));
    EXPECT_EQ(user.Read(4), "user");
    fs::remove(Dir("home") + "/com2");
    EXPECT_TRUE(OpenAndSend("\\\\.\\COM2", "system"));
    EXPECT_EQ(system.Read(6), "system");
    fs::remove(Dir("system") + "/com2");
    EXPECT_TRUE(OpenAndSend("COM2", "node"));
    EXPECT_EQ(node.Read(4), "node");

    // As /dev/serial/by-id/usb-FTDI_...-if00-port0 -> ../../ttyUSB0, relative to the link.
    fs::create_directories(root + "/by-id");
    ASSERT_EQ(symlink(user.slavePath, (root + "/by-id/usb-FTDI_FT232R-if00-port0").c_str()), 0);
    Link("home", "com2", "../../../../by-id/usb-FTDI_FT232R-if00-port0");
    EXPECT_TRUE(OpenAndSend("COM2", "chain"));
    EXPECT_EQ(user.Read(5), "chain");

    // Entries that are no way to a terminal; the system's link and the node stay untouched.
    Link("system", "com2", system.slavePath);
    File(root + "/plain");
    fs::create_directories(root + "/dir");
    File(Dir("home") + "/com9");
    struct Bad {
        const char* what;
        std::string target;
    };
    const Bad bad[] = {
        {"leads nowhere", root + "/unplugged"},
        {"a regular file", root + "/plain"},
        {"a directory", root + "/dir"},
        {"a device that is no terminal", "/dev/null"},
        {"itself (a loop)", "com2"},
    };
    for (const Bad& b : bad) {
        fs::remove(Dir("home") + "/com2");
        Link("home", "com2", b.target);
        EXPECT_FALSE(OpenAndSend("COM2", "x")) << b.what;
    }
    Link("dev", "ttyS8", node.slavePath);
    EXPECT_FALSE(OpenAndSend("COM9", "x")) << "an entry that is a regular file itself";
    EXPECT_EQ(system.Read(1, 50), "");
    EXPECT_EQ(node.Read(1, 50), "");
}

// The user's links count only for the user they belong to: not when the link directory belongs
// to another user (root run with a HOME that user controls), nor in a process whose effective
// user is not its real one. Then the system's link and the node are taken, as if the user had
// no links. Needs root (chown, setresuid).
TEST_F(PortLinks, UserLinksCountOnlyForTheirOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory to another user";
    }
    const uid_t KOther = 65534;
    struct Case {
        const char* what;
        const char* userDir; // "xdg" or "home": where the user's com3 is
        bool otherOwnsDir;   // the user's port directory belongs to KOther
        bool otherRealUser;  // the process runs with real user KOther, effective root
        bool systemLink;     // the system's directory holds com3 too
        const char* wins;    // "user", "system" or "node"
    };
    const Case cases[] = {
        {"own directory", "xdg", false, false, true, "user"},
        {"own directory under HOME", "home", false, false, true, "user"},
        {"another user's directory", "xdg", true, false, true, "system"},
        {"another user's directory, no system link", "xdg", true, false, false, "node"},
        {"another user's directory under HOME", "home", true, false, false, "node"},
        {"effective user is not the real one", "xdg", false, true, true, "system"},
        {"effective user is not the real one, under HOME", "home", false, true, false, "node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        SetUp();
        std::string userDir = c.userDir;
        if (userDir == "home") {
            places.configHome = nullptr;
        }
        Link(userDir, "com3", "/nonexistent/user");
        if (c.systemLink) {
            Link("system", "com3", "/nonexistent/system");
        }
        if (c.otherOwnsDir) {
            ASSERT_EQ(chown(Dir(userDir).c_str(), KOther, KOther), 0);
        }
        std::string wins = c.wins;
        std::string expected = wins == "node"     ? "node " + nodes + "2"
                               : wins == "system" ? "link " + Dir("system") + "/com3"
                                                  : "link " + Dir(userDir) + "/com3";
        if (!c.otherRealUser) {
            EXPECT_EQ(Resolve("COM3"), expected);
            continue;
        }
        // In a child: real user KOther, effective and saved root, as in a set-user-ID run.
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string got = setresuid(KOther, 0, 0) == 0 ? Resolve("COM3") : "setresuid failed";
            _exit(write(result[1], got.data(), got.size()) == (ssize_t)got.size() ? 0 : 1);
        }
        close(result[1]);
        char text[8192];
        ssize_t n = read(result[0], text, sizeof text);
        close(result[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(std::string(text, n > 0 ? (size_t)n : 0), expected);
    }
}

// What a link leads to is looked at before it is opened: a FIFO or a regular file is never
// opened at all (opening a FIFO wakes whoever waits at its other end). inotify sees every open.
TEST_F(PortLinks, NeverOpensWhatIsNoCharacterDevice) {
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    File(root + "/plain");
    for (const char* target : {"fifo", "plain"}) {
        SCOPED_TRACE(target);
        std::string path = root + "/" + target;
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
        fs::remove(Dir("xdg") + "/com2");
        Link("xdg", "com2", path);
        EXPECT_FALSE(OpenAndSend("COM2", "x"));
        char events[4096];
        EXPECT_LT(read(watch, events, sizeof events), 0) << "the link's target was opened";
        close(watch);
    }
}

// One device under two names is still one port: while it is open under one, the other fails.
TEST_F(PortLinks, ExclusiveWhateverTheNameItIsOpenedBy) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    Link("xdg", "com7", pty.slavePath);
    Link("dev", "ttyS0", pty.slavePath);
    HANDLE link = OpenPortName("COM7", places);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenPortName("COM1", places), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(link));
    HANDLE node = OpenPortName("COM1", places);
    ASSERT_NE(node, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenPortName("COM7", places), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(node));
}

} // namespace
