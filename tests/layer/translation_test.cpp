// DCB <-> termios, without a device: frame formats, flow control, raw mode, refused settings.
#include <string.h>

#include <gtest/gtest.h>

#include "posix/layer_internal.h"

namespace {

// A terminal as the kernel hands it out: cooked, echoing, 9600 8N1 with odd leftovers.
TermState CookedTerm() {
    TermState t;
    // Zeroing first leaves every flag and control character not listed below off, so only the
    // named leftovers are present.
    memset(&t, 0, sizeof t);
    // Every input flag that raw mode must clear is set here, so the raw-mode test proves each one
    // is cleared.
    t.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | ISTRIP | INLCR | IGNCR | BRKINT | PARMRK | INPCK;
    t.c_oflag = OPOST | ONLCR;
    // The 7E2 frame differs from PlainDcb's 8N1 in every frame bit, so a mapping that leaves an
    // old bit in place shows up. HUPCL is outside the DCB's reach, and CRTSCTS must be cleared.
    t.c_cflag = B9600 | CS7 | PARENB | CSTOPB | HUPCL | CRTSCTS;
    t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    t.c_ispeed = t.c_ospeed = 9600;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    return t;
}

// What CSerial::Open writes: 115200 8N1, no flow control, DTR and RTS enabled.
DCB PlainDcb() {
    DCB d;
    memset(&d, 0, sizeof d);
    // DCBlength holds the struct's own size, as TermToDcb is later expected to write it.
    d.DCBlength = sizeof d;
    d.BaudRate = 115200;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

// Masking c_cflag with all frame bits checks the whole frame at once: for 8N1 the result must be
// exactly CS8, with no PARENB or CSTOPB left from CookedTerm.
const tcflag_t KFrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

struct FrameCase {
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
    tcflag_t bits; // the frame bits of c_cflag
};

// Mark parity is CMSPAR with PARODD and space parity is CMSPAR alone. 1.5 stop bits with 5 data
// bits is written as CSTOPB, so TermToDcb must read CS5 with CSTOPB back as ONE5STOPBITS.
const FrameCase KFrames[] = {
    {8, NOPARITY, ONESTOPBIT, CS8},
    {8, EVENPARITY, ONESTOPBIT, CS8 | PARENB},
    {8, ODDPARITY, TWOSTOPBITS, CS8 | PARENB | PARODD | CSTOPB},
    {7, EVENPARITY, ONESTOPBIT, CS7 | PARENB},
    {7, ODDPARITY, TWOSTOPBITS, CS7 | PARENB | PARODD | CSTOPB},
    {6, NOPARITY, TWOSTOPBITS, CS6 | CSTOPB},
    {5, NOPARITY, ONE5STOPBITS, CS5 | CSTOPB},
    {5, ODDPARITY, ONESTOPBIT, CS5 | PARENB | PARODD},
    {7, MARKPARITY, ONESTOPBIT, CS7 | PARENB | CMSPAR | PARODD},
    {8, SPACEPARITY, TWOSTOPBITS, CS8 | PARENB | CMSPAR | CSTOPB},
};

TEST(DcbToTerm, FrameFormatsMapToCflagAndBack) {
    for (const FrameCase& c : KFrames) {
        SCOPED_TRACE(testing::Message() << (int)c.byteSize << " bits, parity " << (int)c.parity
                                        << ", stop " << (int)c.stopBits);
        DCB dcb = PlainDcb();
        dcb.ByteSize = c.byteSize;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        TermState t = CookedTerm();
        ASSERT_TRUE(DcbToTerm(&dcb, &t));
        EXPECT_EQ(t.c_cflag & KFrameBits, c.bits);

        DCB back;
        // Filling with 0xA5 makes any field TermToDcb leaves unwritten show up as a wrong value
        // rather than a lucky zero.
        memset(&back, 0xA5, sizeof back);
        // The DTR and RTS modes are passed in because termios keeps no record of them.
        TermToDcb(&t, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, &back);
        EXPECT_EQ(back.ByteSize, c.byteSize);
        EXPECT_EQ(back.Parity, c.parity);
        EXPECT_EQ(back.StopBits, c.stopBits);
    }
}

TEST(DcbToTerm, AlwaysRawBinaryWithReceiverOnAndCarrierIgnored) {
    DCB dcb = PlainDcb();
    TermState t = CookedTerm();
    ASSERT_TRUE(DcbToTerm(&dcb, &t));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXANY | BRKINT | PARMRK | IXON | INPCK),
              0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // CREAD turns the receiver on and CLOCAL makes the modem control lines, carrier among them, be
    // ignored.
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & HUPCL, (tcflag_t)HUPCL) << "fields the DCB does not govern are kept";
}

struct RateCase {
    DWORD rate;
    tcflag_t code; // BOTHER for a rate without its own constant
};

// 14400, 28800 and 12345 have no B constant; they must come out as BOTHER, with the exact rate
// carried in c_ospeed and c_ispeed.
const RateCase KRates[] = {
    {1200, B1200},     {9600, B9600},     {14400, BOTHER}, {28800, BOTHER},
    {115200, B115200}, {230400, B230400}, {12345, BOTHER},
};

TEST(DcbToTerm, StandardRatesUseTheirConstantOthersBother) {
    for (const RateCase& c : KRates) {
        DCB dcb = PlainDcb();
        dcb.BaudRate = c.rate;
        TermState t = CookedTerm();
        ASSERT_TRUE(DcbToTerm(&dcb, &t)) << c.rate;
        EXPECT_EQ(t.c_cflag & CBAUD, c.code) << c.rate;
        EXPECT_EQ(t.c_cflag & CIBAUD, 0u) << c.rate << ": input rate follows output";
        EXPECT_EQ(t.c_ospeed, c.rate);
        EXPECT_EQ(t.c_ispeed, c.rate);
        DCB back;
        TermToDcb(&t, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, &back);
        EXPECT_EQ(back.BaudRate, c.rate);
    }
}

TEST(DcbToTerm, FlowControlAndXonXoffCharacters) {
    DCB dcb = PlainDcb();
    dcb.fOutX = 1;
    dcb.fInX = 1;
    // fParity maps to INPCK.
    dcb.fParity = 1;
    dcb.XonChar = 0x01;
    dcb.XoffChar = 0x02;
    TermState t = CookedTerm();
    ASSERT_TRUE(DcbToTerm(&dcb, &t));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK), (tcflag_t)(IXON | IXOFF | INPCK));
    EXPECT_EQ(t.c_cc[VSTART], 0x01);
    EXPECT_EQ(t.c_cc[VSTOP], 0x02);
    // Software flow control must not leave CookedTerm's CRTSCTS set.
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);

    // Either half of hardware flow control means CRTSCTS, which Linux has only for both ways.
    DCB cts = PlainDcb();
    cts.fOutxCtsFlow = 1;
    DCB rts = PlainDcb();
    rts.fRtsControl = RTS_CONTROL_HANDSHAKE;
    for (const DCB* d : {&cts, &rts}) {
        TermState h = CookedTerm();
        ASSERT_TRUE(DcbToTerm(d, &h));
        EXPECT_EQ(h.c_cflag & CRTSCTS, (tcflag_t)CRTSCTS);
        DCB back;
        TermToDcb(&h, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, &back);
        EXPECT_TRUE(back.fOutxCtsFlow);
        // Either half alone comes back as both halves, since CRTSCTS cannot tell them apart.
        EXPECT_EQ(back.fRtsControl, (DWORD)RTS_CONTROL_HANDSHAKE);
    }
}

TEST(TermToDcb, ReportsWhatIsInForceAndTheRememberedLineModes) {
    TermState t = CookedTerm();
    // Clearing the frame bits and adding CS8 gives 8N1, and the lone IXOFF means only fInX may
    // read back as set.
    t.c_cflag &= ~(CRTSCTS | CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8;
    t.c_iflag = IXOFF;
    DCB dcb;
    memset(&dcb, 0xA5, sizeof dcb);
    // DTR is passed as disabled, so the result shows the mode given rather than one taken from
    // termios.
    TermToDcb(&t, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, &dcb);
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    // The rate and the XON/XOFF characters come from CookedTerm's c_ospeed and c_cc values.
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fParity, 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fDsrSensitivity, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 1u);
    EXPECT_EQ(dcb.fDtrControl, (DWORD)DTR_CONTROL_DISABLE);
    EXPECT_EQ(dcb.fRtsControl, (DWORD)RTS_CONTROL_ENABLE);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
}

struct RefusedCase {
    const char* what;
    void (*change)(DCB*);
};

const RefusedCase KRefused[] = {
    {"0 baud (that would hang the line up)", [](DCB* d) { d->BaudRate = 0; }},
    {"4 data bits", [](DCB* d) { d->ByteSize = 4; }},
    {"9 data bits", [](DCB* d) { d->ByteSize = 9; }},
    {"parity code 5", [](DCB* d) { d->Parity = 5; }},
    {"stop bits code 3", [](DCB* d) { d->StopBits = 3; }},
    {"1.5 stop bits with 8 data bits", [](DCB* d) { d->StopBits = ONE5STOPBITS; }},
    {"1.5 stop bits with 6 data bits",
     [](DCB* d) {
         d->ByteSize = 6;
         d->StopBits = ONE5STOPBITS;
     }},
    {"2 stop bits with 5 data bits",
     [](DCB* d) {
         d->ByteSize = 5;
         d->StopBits = TWOSTOPBITS;
     }},
    {"DSR output flow", [](DCB* d) { d->fOutxDsrFlow = 1; }},
    {"DSR sensitivity", [](DCB* d) { d->fDsrSensitivity = 1; }},
    {"DTR handshake", [](DCB* d) { d->fDtrControl = DTR_CONTROL_HANDSHAKE; }},
    {"DTR mode 3", [](DCB* d) { d->fDtrControl = 3; }},
    {"RTS toggle", [](DCB* d) { d->fRtsControl = RTS_CONTROL_TOGGLE; }},
    {"XON/XOFF output with XON = XOFF",
     [](DCB* d) {
         d->fOutX = 1;
         d->XoffChar = d->XonChar;
     }},
    {"XON/XOFF input with XON = XOFF",
     [](DCB* d) {
         d->fInX = 1;
         d->XoffChar = d->XonChar;
     }},
};

TEST(DcbToTerm, RefusesWhatTheLayerCannotDo) {
    for (const RefusedCase& c : KRefused) {
        DCB dcb = PlainDcb();
        // Each case changes one field of an otherwise accepted DCB, so a refusal can be due only
        // to that change.
        c.change(&dcb);
        TermState t = CookedTerm();
        EXPECT_FALSE(DcbToTerm(&dcb, &t)) << c.what;
    }
    // Equal XON and XOFF characters are harmless while XON/XOFF is off.
    DCB dcb = PlainDcb();
    // fOutX and fInX are off in PlainDcb, so equal characters must be accepted.
    dcb.XonChar = dcb.XoffChar = 0;
    TermState t = CookedTerm();
    EXPECT_TRUE(DcbToTerm(&dcb, &t));
}

} // namespace
