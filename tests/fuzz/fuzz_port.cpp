// Fuzz target: the device text and the port settings string through CSerial's Open, against the
// scripted fake layer.
//
// Input: the device text, a zero byte, then the port settings string (up to its next zero
// byte). The port name handed to CreateFileA must follow the naming rule and have one of its two
// forms; the rate and frame format put into the port must be the ones that the settings name
// (the first rate of the table, the longest frame-format name); SearchCfg must find what a plain
// substring search finds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fake_comm.h"
#include "fuzz_support.h"
#include "serial.h"

namespace {

const char* const KRates[] = {"1200",  "2400",  "4800",  "9600",  "14400",
                              "19200", "28800", "38400", "57600", "115200"};

struct Mode {
    std::string name;
    int byteSize;
    int parity;
    int stopBits;
};

// The frame formats in their table order: parity, data bits, stop bits (N81 ...), then data
// bits, parity, stop bits (8N1 ...); in each form one stop bit, two, one and a half.
std::vector<Mode> Modes() {
    const struct {
        char letter;
        int code;
    } parities[] = {{'N', 0}, {'E', 2}, {'O', 1}};
    const struct {
        const char* text;
        int code;
    } stops[] = {{"1", 0}, {"2", 2}, {"1.5", 1}};
    std::vector<Mode> modes;
    for (bool parityFirst : {true, false}) {
        for (const auto& stop : stops) {
            for (int bits : {8, 7}) {
                for (const auto& parity : parities) {
                    std::string digits(1, (char)('0' + bits));
                    std::string letter(1, parity.letter);
                    std::string name =
                        (parityFirst ? letter + digits : digits + letter) + stop.text;
                    modes.push_back({name, bits, parity.code, stop.code});
                }
            }
        }
    }
    return modes;
}

const std::vector<Mode>& KModes() {
    static const std::vector<Mode> modes = Modes();
    return modes;
}

const char* Expected(const char* text, const char* key) {
    return *key ? strstr(text, key) : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::KeepRealStderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fake's records go with the input that made them, so that no leak scan is needed.
    struct Tidy {
        ~Tidy() { fake::Reset(); }
    } tidy;
    const std::string input((const char*)data, size);
    const size_t split = input.find('\0');
    const std::string device = input.substr(0, split);
    std::string settings = split == std::string::npos ? "" : input.substr(split + 1);
    settings = settings.substr(0, settings.find('\0'));
    const std::string detail =
        "device \"" + fuzz::Shown(device) + "\" settings \"" + fuzz::Shown(settings) + "\"";

    FUZZ_CHECK(CSerial::SearchCfg(device.c_str(), settings.c_str()) ==
                   Expected(device.c_str(), settings.c_str()),
               detail);
    FUZZ_CHECK(CSerial::SearchCfg(settings.c_str(), device.c_str()) ==
                   Expected(settings.c_str(), device.c_str()),
               detail);

    fake::Reset();
    CSerial serial;
    FUZZ_CHECK(serial.Open(device.c_str(), settings.c_str()) == 0, detail);
    const std::vector<fake::Call>& calls = fake::Calls();
    FUZZ_CHECK(!calls.empty() && calls[0].name == "CreateFileA", detail);
    const std::string port = calls[0].text;
    FUZZ_CHECK(port == fuzz::ExpectedPortName(device), detail + " port " + port);
    FUZZ_CHECK(fuzz::IsPortNameForm(port), detail + " port " + port);
    FUZZ_CHECK(port == serial.portName, detail);

    std::vector<fake::Call> set = fake::CallsOf("SetCommState");
    FUZZ_CHECK(set.size() == 1, detail);
    const DCB& dcb = set[0].dcb;
    const DCB initial = fake::DefaultDcb();

    DWORD rate = initial.BaudRate;
    int fieldRate = 9600;
    for (const char* name : KRates) {
        if (strstr(settings.c_str(), name)) {
            rate = (DWORD)atoi(name);
            fieldRate = atoi(name);
            break;
        }
    }
    FUZZ_CHECK(dcb.BaudRate == rate, detail + " rate " + std::to_string(dcb.BaudRate));
    FUZZ_CHECK(serial.baudRate == fieldRate, detail);

    const Mode* chosen = nullptr;
    for (const Mode& mode : KModes()) {
        if (strstr(settings.c_str(), mode.name.c_str()) &&
            (!chosen || mode.name.size() > chosen->name.size())) {
            chosen = &mode;
        }
    }
    const int bits = chosen ? chosen->byteSize : initial.ByteSize;
    const int parity = chosen ? chosen->parity : initial.Parity;
    const int stopBits = chosen ? chosen->stopBits : initial.StopBits;
    FUZZ_CHECK(dcb.ByteSize == bits && dcb.Parity == parity && dcb.StopBits == stopBits, detail);
    FUZZ_CHECK(std::string(serial.modeName) == (chosen ? chosen->name : "N81"), detail);
    return 0;
}
