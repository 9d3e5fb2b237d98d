// CSerial: one serial (COM) port, opened by a free-form device text and configured from a port
// settings string such as "115200 N81". Failures are reported by the results and by errorMsg,
// which points to one of a fixed set of messages; the class prints nothing. climora's run uses
// Open, Write, Flush, Read and Close; Puts, Dtr, Rts, Dsr and Cts complete the port's interface
// and only the tests call them.
#ifndef CLIMORA_SERIAL_H
#define CLIMORA_SERIAL_H

#include "comm.h"

class CSerial {
  public:
    CSerial();
    ~CSerial();

    // First occurrence of key in text, or null when key is empty or does not occur.
    static const char* SearchCfg(const char* text, const char* key);

    int Open(const char* device, const char* settings); // 0, or -1 with errorMsg set
    int Close();                                        // -1 if none open, else CloseHandle's flag
    bool IsOpened() const;

    int Read(unsigned char* buffer, int length);      // bytes read (0: nothing came), or -1
    int Write(const unsigned char* data, int length); // bytes written, or -1
    int Puts(const char* text);                       // bytes written (0 for ""), or -1
    int Flush();                                      // -1 if none open, else PurgeComm's flag
    int Dtr(bool on);                                 // -1 if none open, else the call's flag
    int Rts(bool on);
    bool Dsr();
    bool Cts();

    char portName[64];    // platform name of the port, rewritten by every Open
    int baudRate;         // rate of the baud row chosen last
    const char* modeName; // name of the frame-format row chosen last
    const char* errorMsg; // latest failure message; never cleared
    HANDLE handle;        // INVALID_HANDLE_VALUE while closed

  private:
    CSerial(const CSerial&) = delete; // a copy would share the one handle
    CSerial& operator=(const CSerial&) = delete;
    bool ModemBit(DWORD bit);
};

#endif
