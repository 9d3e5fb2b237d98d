#!/usr/bin/python3
"""A USB-serial chip in user space, for the rig's guest: WCH's CH340 or Silicon Labs' CP2102, as
the kernel's real drivers (ch341, cp210x) see it.

    chip_model.py ch340|cp2102 --udc UDC --dir DIR

The chip is a configfs gadget with the chip's identifiers, bound to UDC (one of dummy_hcd's
device controllers, whose host side is in the same guest), with one FunctionFS function: its
descriptors are the chip's interface and endpoints, and with FUNCTIONFS_ALL_CTRL_RECIP the
vendor requests addressed to the device (the CH340's all, the CP2102's part number) reach this
program as well as those addressed to the interface. It answers them as the chip does, from what
the drivers send (drivers/usb/serial/ch341.c and cp210x.c of Linux 6.1), and keeps what the
driver set: the rate, the frame, DTR and RTS. Its serial side is a pseudo-terminal: what the host
sends on the bulk OUT endpoint comes out of it, what is written into it goes to the host on the
bulk IN endpoint in packets of at most the endpoint's size. Its modem inputs are those of a
sensor that is powered and ready: CTS, DSR and DCD on, RI off.

In DIR (made if missing):
    line      a link to the pseudo-terminal's other end, where the simulated sensor serves
    state     the chip's settings, one "name value" a line, replaced whole at each change:
              rate (the rate the chip runs at, from its registers), bits, parity (none, odd,
              even, mark, space), stop (1, 1.5, 2), dtr, rts (0 or 1); the CH340's break; the
              CP2102's enabled (IFC_ENABLE: while 0 its UART is off and what the sensor sends is
              lost), purges (how many PURGE requests), events (the event mode that cp210x asks
              for with input parity checks, in which the escape byte 0xec goes as 0xec 0x00)
    requests  every control request, one a line as it came and what was done:
              "c0 5f 0000 0000 0002 -> 31 00", "40 9a 1312 b282 0000 ok", "... stall"
    ready     written once the gadget is bound to UDC
    ffs/      the FunctionFS mount

The gadget stays until the guest powers off. An empty line written to its UDC file
(/sys/kernel/config/usb_gadget/NAME/UDC) disconnects the chip as pulling the cable does; UDC
written there again connects it again, and the model carries on. Runs only inside the rig's
guest.

Index: FunctionFS' and USB's constants; Stall; descriptors (interface, endpoint); Chip (what both
chips share: the gadget's identity, the state file, the request log), Ch340, Cp2102 (each
chip's requests), CHIPS; the gadget (write, make_gadget); the control endpoint (serve_control,
answer_setup); the bulk endpoints and the pseudo-terminal (host_to_line, line_to_host,
open_pty); main.
"""

import argparse
import errno
import fcntl
import os
import select
import struct
import sys
import threading
import time
import tty

CONFIGFS = "/sys/kernel/config"
GADGETS = os.path.join(CONFIGFS, "usb_gadget")

# FunctionFS (include/uapi/linux/usb/functionfs.h).
DESCRIPTORS_MAGIC_V2 = 3
STRINGS_MAGIC = 2
HAS_FS_DESC, HAS_HS_DESC, ALL_CTRL_RECIP = 1, 2, 64
EVENT_SIZE = 12  # struct usb_functionfs_event: the 8-byte setup packet, type, 3 bytes of padding
EVENTS = {0: "bind", 1: "unbind", 2: "enable", 3: "disable", 4: "setup", 5: "suspend",
          6: "resume"}
SETUP = 4
DIR_IN = 0x80
TYPE_MASK = 0x60
TYPE_STANDARD = 0x00

# The modem inputs the sensor's side presents.
CTS, DSR, RI, DCD = 1, 2, 4, 8
INPUTS = CTS | DSR | DCD


class Stall(Exception):
    """The chip does not know the request: it stalls the control endpoint."""


def interface(endpoints, cls=0xFF, subclass=0, protocol=0):
    return struct.pack("<BBBBBBBBB", 9, 4, 0, 0, endpoints, cls, subclass, protocol, 0)


def endpoint(address, attributes, size, interval=0):
    return struct.pack("<BBBBHB", 7, 5, address, attributes, size, interval)


BULK, INTERRUPT = 2, 3


class Chip:
    """What both chips share: the state file, the request log and the gadget around them."""
    name = ""
    ids = {}
    strings = {}
    endpoints_fs = []  # (address, attributes, full-speed size, interval), in the chip's order
    interface_class = (0xFF, 0, 0)
    bulk_size = 64

    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.settings = {}

    # -- the record the tests read ----------------------------------------------------------
    def save(self):
        text = "".join("%s %s\n" % item for item in self.settings.items())
        temporary = os.path.join(self.directory, ".state")
        with open(temporary, "w") as f:
            f.write(text)
        os.replace(temporary, os.path.join(self.directory, "state"))

    def log(self, line):
        with open(os.path.join(self.directory, "requests"), "a") as f:
            f.write(line + "\n")

    # -- descriptors -----------------------------------------------------------------------
    def descriptors(self):
        def speed(high):
            blobs = [interface(len(self.endpoints_fs), *self.interface_class)]
            for address, attributes, size, interval in self.endpoints_fs:
                if high and attributes == BULK:
                    size = 512
                blobs.append(endpoint(address, attributes, size, interval))
            return len(blobs), b"".join(blobs)

        (fs_count, fs), (hs_count, hs) = speed(False), speed(True)
        body = struct.pack("<II", fs_count, hs_count) + fs + hs
        flags = HAS_FS_DESC | HAS_HS_DESC | ALL_CTRL_RECIP
        return struct.pack("<III", DESCRIPTORS_MAGIC_V2, 12 + len(body), flags) + body

    # -- what the serial side does with bytes -----------------------------------------------
    def passes_to_host(self):
        """Whether the chip's receiver runs (bytes from the sensor reach the host)."""
        return True

    def to_host(self, data):
        """The bytes as the chip sends them to the host."""
        return data

    def request(self, kind, code, value, index, data):
        """The answer's bytes to an IN request, None for an OUT one; Stall when unknown."""
        raise Stall()


class Ch340(Chip):
    """WCH CH340 (USB 1a86:7523), as ch341 drives it: registers written and read in pairs by
    vendor requests to the device, the modem lines through a request of their own."""
    name = "ch340"
    ids = {"idVendor": "0x1a86", "idProduct": "0x7523", "bcdDevice": "0x0254",
           "bDeviceClass": "0xff", "bcdUSB": "0x0110"}
    strings = {"product": "USB Serial"}
    # Bulk IN, bulk OUT and the interrupt endpoint whose status packets ch341 reads while open.
    endpoints_fs = [(0x82, BULK, 32, 0), (0x02, BULK, 32, 0), (0x81, INTERRUPT, 8, 1)]
    interface_class = (0xFF, 1, 2)
    bulk_size = 32
    VERSION = 0x31  # from 0x30 on, the line's frame is register 0x18 (and 0x25 stays 0)
    CLOCK = 48000000

    def __init__(self, directory):
        super().__init__(directory)
        # The registers after power-up: 9600 baud 8N1, receiver and transmitter on, no break.
        self.registers = {0x12: 0x82, 0x13: 0xB2, 0x18: 0xC3, 0x25: 0x00, 0x05: 0x01}
        self.mcr = 0  # DTR (bit 5) and RTS (bit 6), as the driver last set them
        self.update()

    def rate(self):
        prescaler = self.registers[0x12]
        ps, fact = prescaler & 3, (prescaler >> 2) & 1
        divisor = 0x100 - self.registers[0x13]
        if divisor == 0:
            return 0
        return round(self.CLOCK / ((1 << (12 - 3 * ps - fact)) * divisor))

    def update(self):
        lcr = self.registers[0x18]
        parity = "none"
        if lcr & 0x08:
            if lcr & 0x20:
                parity = "space" if lcr & 0x10 else "mark"
            else:
                parity = "even" if lcr & 0x10 else "odd"
        self.settings = {"chip": self.name, "rate": self.rate(), "bits": 5 + (lcr & 3),
                         "parity": parity, "stop": 2 if lcr & 0x04 else 1,
                         "dtr": int(bool(self.mcr & 0x20)), "rts": int(bool(self.mcr & 0x40)),
                         "break": int(not self.registers[0x05] & 0x01)}
        self.save()

    def status_register(self):
        return ~INPUTS & 0xFF  # the inputs active low

    def request(self, kind, code, value, index, data):
        if kind == 0xC0 and code == 0x5F:  # READ_VERSION
            return bytes([self.VERSION, 0x00])
        if kind == 0x40 and code == 0xA1:  # SERIAL_INIT: the UART starts afresh
            return None
        if kind == 0x40 and code == 0x9A:  # WRITE_REG: two registers, two values
            for register, byte in ((value & 0xFF, index & 0xFF), (value >> 8, index >> 8)):
                self.registers[register] = byte
            self.update()
            return None
        if kind == 0xC0 and code == 0x95:  # READ_REG: two registers
            read = lambda register: (self.status_register() if register == 0x06  # noqa: E731
                                     else self.registers.get(register, 0x00))
            return bytes([read(value & 0xFF), read(value >> 8)])
        if kind == 0x40 and code == 0xA4:  # MODEM_CTRL: the lines' complement
            self.mcr = ~value & 0xFF
            self.update()
            return None
        raise Stall()


class Cp2102(Chip):
    """Silicon Labs CP2102 (USB 10c4:ea60), as cp210x drives it: requests to the interface, one
    per setting, and a vendor request to the device for the part number."""
    name = "cp2102"
    ids = {"idVendor": "0x10c4", "idProduct": "0xea60", "bcdDevice": "0x0100",
           "bDeviceClass": "0x00", "bcdUSB": "0x0110"}
    strings = {"manufacturer": "Silicon Labs", "product": "CP2102 USB to UART Bridge Controller",
               "serialnumber": "0001"}
    endpoints_fs = [(0x81, BULK, 64, 0), (0x01, BULK, 64, 0)]
    bulk_size = 64
    PARTNUM = 0x02
    ESCAPE_EVENTS = 0x15

    def __init__(self, directory):
        super().__init__(directory)
        self.enabled = 0
        self.baud = 9600
        self.line = 0x0800  # 8 data bits, no parity, 1 stop bit
        self.control = 0     # DTR (bit 0) and RTS (bit 1)
        self.flow = bytes(16)
        self.escape = 0      # the escape character of the event mode, 0 when off
        self.chars = bytes(6)
        self.purges = 0
        self.update()

    def update(self):
        parity = {0x00: "none", 0x10: "odd", 0x20: "even", 0x30: "mark", 0x40: "space"}.get(
            self.line & 0xF0, "?")
        self.settings = {"chip": self.name, "rate": self.baud, "bits": (self.line >> 8) & 0xF,
                         "parity": parity, "stop": {0: "1", 1: "1.5", 2: "2"}.get(
                             self.line & 0xF, "?"),
                         "dtr": self.control & 1, "rts": (self.control >> 1) & 1,
                         "enabled": self.enabled, "purges": self.purges,
                         "events": int(self.escape != 0)}
        self.save()

    def passes_to_host(self):
        return bool(self.enabled)

    def to_host(self, data):
        # In the event mode the escape character itself goes as escape, 0.
        if self.escape:
            data = data.replace(bytes([self.escape]), bytes([self.escape, 0]))
        return data

    def request(self, kind, code, value, index, data):
        if kind == 0xC0 and code == 0xFF:  # VENDOR_SPECIFIC to the device
            if value == 0x370B:  # the part number; a genuine chip fills all that is asked
                return bytes([self.PARTNUM, 0x00])
            raise Stall()
        if kind == 0x41:
            if code == 0x00:  # IFC_ENABLE
                self.enabled = value & 1
            elif code == 0x1E and len(data) == 4:  # SET_BAUDRATE
                self.baud = struct.unpack("<I", data)[0]
            elif code == 0x03:  # SET_LINE_CTL
                self.line = value
            elif code == 0x07:  # SET_MHS: the lines whose write bits (8, 9) are set
                for bit in (0, 1):
                    if value & (0x100 << bit):
                        self.control = (self.control & ~(1 << bit)) | (value & (1 << bit))
            elif code == 0x13 and len(data) == 16:  # SET_FLOW: DTR and RTS are in it too
                self.flow = data
                handshake, replace = struct.unpack("<II", data[:8])
                dtr = int(handshake & 3 == 1)
                rts = int((replace >> 6) & 3 in (1, 2))
                self.control = dtr | rts << 1
            elif code == 0x19 and len(data) == 6:  # SET_CHARS
                self.chars = data
            elif code == self.ESCAPE_EVENTS:
                self.escape = value & 0xFF
            elif code == 0x12:  # PURGE: the queues are empty here at any time
                self.purges += 1
            elif code == 0x05:  # SET_BREAK
                pass
            else:
                raise Stall()
            self.update()
            return None
        if kind == 0xC1:
            if code == 0x08:  # GET_MDMSTS
                inputs = (0x10 if INPUTS & CTS else 0) | (0x20 if INPUTS & DSR else 0) | \
                         (0x40 if INPUTS & RI else 0) | (0x80 if INPUTS & DCD else 0)
                return bytes([self.control | inputs])
            if code == 0x14:  # GET_FLOW
                return self.flow
            if code == 0x10:  # GET_COMM_STATUS: no errors, nothing held, both queues empty
                return bytes(19)
            if code == 0x04:  # GET_LINE_CTL
                return struct.pack("<H", self.line)
            if code == 0x1D:  # GET_BAUDRATE
                return struct.pack("<I", self.baud)
            if code == 0x0E:  # GET_CHARS
                return self.chars
            raise Stall()
        raise Stall()


CHIPS = {"ch340": Ch340, "cp2102": Cp2102}


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def make_gadget(chip, ffs_dir):
    """The configfs gadget with the chip's identifiers and one FunctionFS function, mounted on
    ffs_dir; returns the gadget's directory."""
    if not os.path.isdir(GADGETS):
        os.system("mount -t configfs none %s 2>/dev/null" % CONFIGFS)
    gadget = os.path.join(GADGETS, chip.name)
    os.makedirs(gadget, exist_ok=True)
    for name, value in chip.ids.items():
        write(os.path.join(gadget, name), value)
    write(os.path.join(gadget, "max_speed"), "full-speed")
    english = os.path.join(gadget, "strings", "0x409")
    os.makedirs(english, exist_ok=True)
    for name, value in chip.strings.items():
        write(os.path.join(english, name), value)
    config = os.path.join(gadget, "configs", "c.1")
    os.makedirs(config, exist_ok=True)
    write(os.path.join(config, "MaxPower"), "100")
    function = os.path.join(gadget, "functions", "ffs." + chip.name)
    os.makedirs(function, exist_ok=True)
    link = os.path.join(config, "ffs." + chip.name)
    if not os.path.islink(link):
        os.symlink(function, link)
    os.makedirs(ffs_dir, exist_ok=True)
    if not os.path.ismount(ffs_dir):
        if os.system("mount -t functionfs %s %s" % (chip.name, ffs_dir)) != 0:
            raise SystemExit("chip_model: cannot mount FunctionFS %s" % chip.name)
    return gadget


def serve_control(chip, ep0):
    """Reads ep0's events and answers each control request; runs until ep0 fails."""
    while True:
        try:
            events = os.read(ep0, EVENT_SIZE * 4)
        except OSError as error:
            if error.errno in (errno.EINTR, errno.EAGAIN):
                continue
            chip.log("ep0 read failed: %s" % error)
            return
        for at in range(0, len(events) - EVENT_SIZE + 1, EVENT_SIZE):
            event = events[at:at + EVENT_SIZE]
            kind = event[8]
            if kind != SETUP:
                chip.log("event %s" % EVENTS.get(kind, kind))
                continue
            answer_setup(chip, ep0, *struct.unpack("<BBHHH", event[:8]))


def answer_setup(chip, ep0, kind, code, value, index, length):
    said = "%02x %02x %04x %04x %04x" % (kind, code, value, index, length)
    try:
        data = b""
        if not kind & DIR_IN and length:
            data = os.read(ep0, length)  # the data stage; its status follows on its own
            said += " = " + data.hex()
        with chip.lock:
            if kind & TYPE_MASK == TYPE_STANDARD:
                answer = bytes(length) if kind & DIR_IN else None
            else:
                answer = chip.request(kind, code, value, index, data)
        if kind & DIR_IN:
            os.write(ep0, (answer or b"")[:length])
            chip.log("%s -> %s" % (said, (answer or b"")[:length].hex(" ")))
        else:
            if not length:
                os.read(ep0, 0)  # the status stage
            chip.log(said + " ok")
    except Stall:
        try:
            if kind & DIR_IN:
                os.read(ep0, 0)  # I/O against the request's direction stalls it
            else:
                os.write(ep0, b"")
        except OSError:
            pass
        chip.log(said + " stall")
    except OSError as error:
        chip.log("%s failed: %s" % (said, error))


def host_to_line(chip, ep_out, master):
    """The bulk OUT endpoint into the serial side, a packet at a time (a longer read would wait
    for a short packet that a transfer of whole packets never sends). While the gadget is unbound
    the read waits (or fails, for a transfer that the disconnection cut); the model keeps going."""
    while True:
        try:
            data = os.read(ep_out, chip.bulk_size)
        except OSError:
            time.sleep(0.01)
            continue
        if data:
            os.write(master, data)


def line_to_host(chip, master, ep_in):
    """The serial side into the bulk IN endpoint, a packet at most at a time. A full packet with
    nothing after it is followed by a zero-length one: the host's transfer (256 bytes for
    cp210x) ends only at a short packet. Bytes that a disconnection cuts off are lost, as on the
    chip."""
    while True:
        data = os.read(master, chip.bulk_size)
        with chip.lock:
            if not chip.passes_to_host():
                continue
            data = chip.to_host(data)
        try:
            while data:
                packet, data = data[:chip.bulk_size], data[chip.bulk_size:]
                os.write(ep_in, packet)
            if len(packet) == chip.bulk_size and not select.select([master], [], [], 0)[0]:
                os.write(ep_in, b"")
        except OSError:
            continue


# The pseudo-terminal's ioctls that Python's termios lacks (asm-generic/ioctls.h).
TIOCGPTN, TIOCSPTLCK = 0x80045430, 0x40045431


def open_pty():
    """A new pseudo-terminal of the devpts instance on /dev/pts (the guest's /dev/ptmx belongs to
    another one): its master and the path of its other end."""
    master = os.open("/dev/pts/ptmx", os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
    number = struct.unpack("I", fcntl.ioctl(master, TIOCGPTN, struct.pack("I", 0)))[0]
    return master, "/dev/pts/%d" % number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("chip", choices=sorted(CHIPS))
    parser.add_argument("--udc", required=True, help="the device controller to bind to")
    parser.add_argument("--dir", required=True, help="where the line, state and log are")
    options = parser.parse_args()
    os.makedirs(options.dir, exist_ok=True)
    chip = CHIPS[options.chip](options.dir)
    ffs_dir = os.path.join(options.dir, "ffs")
    gadget = make_gadget(chip, ffs_dir)

    ep0 = os.open(os.path.join(ffs_dir, "ep0"), os.O_RDWR)
    os.write(ep0, chip.descriptors())
    os.write(ep0, struct.pack("<IIII", STRINGS_MAGIC, 16, 0, 0))
    # The endpoint files are numbered in the order of the descriptors: bulk IN, then bulk OUT.
    ep_in = os.open(os.path.join(ffs_dir, "ep1"), os.O_RDWR)
    ep_out = os.open(os.path.join(ffs_dir, "ep2"), os.O_RDWR)

    # The serial side: a pseudo-terminal, raw, its other end kept open here so that it keeps
    # its settings and its input while no sensor has it open.
    master, path = open_pty()
    slave = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(slave)
    line = os.path.join(options.dir, "line")
    if os.path.lexists(line):
        os.remove(line)
    os.symlink(path, line)

    for target, arguments in ((serve_control, (chip, ep0)),
                              (host_to_line, (chip, ep_out, master)),
                              (line_to_host, (chip, master, ep_in))):
        threading.Thread(target=target, args=arguments, daemon=True).start()
    write(os.path.join(gadget, "UDC"), options.udc)
    write(os.path.join(options.dir, "ready"), "%s\n" % options.udc)
    print(os.path.join(gadget, "UDC"), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
