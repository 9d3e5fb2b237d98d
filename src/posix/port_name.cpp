// The POSIX layer's name rule and port links: which Windows port names denote which device path.
// The one place that turns a name into a path; CreateFileA opens nothing but what it gives. The
// lookups use fixed buffers: a path that does not fit refuses the name rather than skipping a
// place, so a long $HOME can never send a name to the ttyS node behind the user's link.
#include "port.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes "<dir><below>/com<number>"; false when it does not fit.
bool EntryPath(const char* dir, const char* below, int number, char* path, size_t capacity) {
    int length = snprintf(path, capacity, "%s%s/com%d", dir, below, number);
    return length > 0 && (size_t)length < capacity;
}

enum Entry { KEntryAbsent, KEntryPresent, KEntryUnknown };

// Whether the directory has an entry of that name. lstat: a link counts, wherever it leads. A
// missing directory, or a file where a directory should be, means no entry; anything else
// (no permission, a loop, a name too long) leaves it unknown.
Entry LookUp(const char* path) {
    struct stat entry;
    if (lstat(path, &entry) == 0) {
        return KEntryPresent;
    }
    return errno == ENOENT || errno == ENOTDIR ? KEntryAbsent : KEntryUnknown;
}

bool Absolute(const char* dir) {
    return dir && dir[0] == '/';
}

// A port-link directory: dir followed by below; no directory when dir is null. A user's
// directory counts only for the user it belongs to (UserLinksCount).
struct LinkDir {
    const char* dir;
    const char* below;
    bool user;
};

// The user's directory as XDG has it; a relative one counts as none.
LinkDir UserLinkDir(const PortPlaces& places) {
    if (Absolute(places.configHome)) {
        return {places.configHome, "/climora/ports", true};
    }
    if (Absolute(places.home)) {
        return {places.home, "/.config/climora/ports", true};
    }
    return {nullptr, nullptr, true};
}

enum UserLinks { KUserLinksSkipped, KUserLinksCount, KUserLinksUnknown };

// Whether the user's link directory (path) is followed: only by a process that runs as the user
// it is (effective user = real user, so not set-user-ID) and only when the directory belongs
// to that user. Otherwise the user's links are not looked at: a root run with a HOME that
// another user controls uses the system's links and the node, never a link that user made. A
// missing directory has no links; one that cannot be looked at stops the lookup.
UserLinks UserLinksCount(const char* path) {
    if (geteuid() != getuid()) {
        return KUserLinksSkipped;
    }
    struct stat dir;
    if (stat(path, &dir) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? KUserLinksSkipped : KUserLinksUnknown;
    }
    return dir.st_uid == geteuid() ? KUserLinksCount : KUserLinksSkipped;
}

} // namespace

int PortNumber(const char* name) {
    if (!name) {
        return 0;
    }
    if (strncmp(name, "\\\\.\\", 4) == 0) {
        name += 4;
    }
    if (strncmp(name, "COM", 3) != 0) {
        return 0;
    }
    const char* digits = name + 3;
    if (digits[0] < '1' || digits[0] > '9') {
        return 0;
    }
    int number = digits[0] - '0';
    if (digits[1] != '\0') {
        if (digits[1] < '0' || digits[1] > '9' || digits[2] != '\0') {
            return 0;
        }
        number = number * 10 + (digits[1] - '0');
    }
    return number;
}

PortSource ResolvePort(const char* name, const PortPlaces& places, char* path, size_t capacity) {
    int number = PortNumber(name);
    if (number == 0 || !path || capacity == 0) {
        return KPortRefused;
    }
    const LinkDir dirs[] = {UserLinkDir(places), {places.systemDir, "", false}};
    for (const LinkDir& dir : dirs) {
        if (!dir.dir) {
            continue;
        }
        if (!EntryPath(dir.dir, dir.below, number, path, capacity)) {
            return KPortRefused;
        }
        if (dir.user) {
            *strrchr(path, '/') = '\0'; // the directory alone, for a moment
            UserLinks links = UserLinksCount(path);
            path[strlen(path)] = '/';
            if (links == KUserLinksUnknown) {
                return KPortRefused;
            }
            if (links == KUserLinksSkipped) {
                continue;
            }
        }
        Entry entry = LookUp(path);
        if (entry == KEntryPresent) {
            return KPortLink;
        }
        if (entry == KEntryUnknown) {
            return KPortRefused;
        }
    }
    int length = snprintf(path, capacity, "%s%d", places.nodePrefix, number - 1);
    return length > 0 && (size_t)length < capacity ? KPortNode : KPortRefused;
}

PortPlaces MachinePortPlaces() {
    PortPlaces places;
    places.configHome = getenv("XDG_CONFIG_HOME");
    places.home = getenv("HOME");
    places.systemDir = "/etc/climora/ports";
    places.nodePrefix = "/dev/ttyS";
    return places;
}
