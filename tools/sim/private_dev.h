// A private /dev for a command that must see the simulated sensor as its only serial port: a
// mount namespace of its own (inside a user namespace that maps the caller's own ids when the
// caller may not mount), a fresh tmpfs on /dev, and the serial node bound into it. The simulator's
// runner and the POSIX layer's name tests (tests/layer/names_test.cpp) build their /dev with it.
#ifndef CLIMORA_SIM_PRIVATE_DEV_H
#define CLIMORA_SIM_PRIVATE_DEV_H

// The step that failed.
enum PrivateDevStep {
    KDevDone,      // nothing failed
    KDevNamespace, // no mount namespace could be made (not permitted here)
    KDevPrivate,   // the mounts could not be made private
    KDevSource,    // a node to bind could not be opened
    KDevTmpfs,     // no tmpfs could be mounted on /dev
    KDevNode,      // a node could not be made or bound
    KDevExtras,    // pts, shm or the fd links could not be made
    KDevHide,      // a directory could not be hidden
};

struct PrivateDevFailure {
    PrivateDevStep step = KDevDone;
    const char* what = ""; // what could not be done, for a message
    int error = 0;         // its errno
};

// Gives the calling process a private mount namespace whose /dev holds null, zero, full, random,
// urandom, a pts instance of its own (with ptmx), shm and the fd links, and the file at
// portSource bound as portTarget; no port when portSource is null. The port is opened again
// inside the namespace (a descriptor from outside it cannot be bound there). True when done;
// otherwise false with failure filled, the process half set up: call it in a child that then
// execs or exits.
bool MakePrivateDev(const char* portSource, const char* portTarget, PrivateDevFailure& failure);

// Covers the directory at path, where one exists, with an empty read-only tmpfs, inside the
// namespace that MakePrivateDev made; nothing is created where it does not exist. False, with
// failure filled (KDevHide), when it exists and cannot be covered.
bool HideDirectory(const char* path, PrivateDevFailure& failure);

#endif
