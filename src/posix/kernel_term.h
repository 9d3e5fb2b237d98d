// The terminal interface that term.cpp programs against, and the one file of the program that
// includes kernel headers. On Linux that is the kernel's own: struct termios2 with the TCGETS2
// and TCSETS2 ioctls (the only way to set a rate without a B constant, as BOTHER), the
// c_cflag/c_iflag bits and B constants that go with that record, and struct serial_struct for
// TIOCGSERIAL. Elsewhere it is the C library's termios.
//
// The kernel's headers are included rather than their contents restated: they are the
// authority on this ABI, whose layouts and ioctl numbers differ between architectures. They
// clash with the C library's <termios.h> (both define struct termios and its constants), so no
// file that includes this one may include <termios.h>, under either C library. glibc's
// <sys/ioctl.h> brings the kernel's <asm/ioctls.h> along; musl's defines the same numbers
// itself, without TCGETS2 and TCSETS2, hence the explicit include (the few macros that both
// define agree in value). musl's include path holds no kernel headers at all: its build adds
// a private directory that shows only the kernel's linux/, asm/ and asm-generic/ trees
// (cmake/musl.cmake), never glibc's headers beside them.
#ifndef CLIMORA_POSIX_KERNEL_TERM_H
#define CLIMORA_POSIX_KERNEL_TERM_H

#ifdef __linux__
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>
typedef struct termios2 TermState;
#else
#include <termios.h>
typedef struct termios TermState;
#endif

#endif
