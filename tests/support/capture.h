// Capture of what the code under test writes to standard output or standard error, in this
// process: the descriptor is sent to a temporary file while the code runs and put back
// afterwards. Descriptor-level, so it catches printf and direct writes alike, on Linux (an
// in-memory file) and on Windows (a temporary file deleted at close; under Wine too).
#ifndef CLIMORA_TESTS_SUPPORT_CAPTURE_H
#define CLIMORA_TESTS_SUPPORT_CAPTURE_H

#include <string>

namespace support {

class COutputCapture {
  public:
    explicit COutputCapture(int fd); // 1 or 2
    ~COutputCapture();
    COutputCapture(const COutputCapture&) = delete;
    COutputCapture& operator=(const COutputCapture&) = delete;

    // Start() empties the file and redirects fd to it; Stop() puts fd back; Text() reads what
    // was written in between (any number of times, until the next Start).
    void Start();
    void Stop();
    std::string Text() const;

  private:
    int fd;
    int file;
    int saved;
};

} // namespace support

#endif
