// climora-sim's command line. Options that only set a number or a switch are rows of a table
// (KCountOptions, KSwitchOptions); the rest are handled one by one in ApplyOption.
//
// Index:
//   KUsage                         the usage text (doc/climora-sim.1 says the same at length)
//   KCommands                      the protocol's commands and their default answers
//   ParseCount                     a whole number within a range
//   HexDigit, ParseOne, ParseBytes the byte escapes of --gt-reply, --gh-reply and --flood
//   KOptions, KCountOptions, KSwitchOptions   the option tables
//   ApplyOption, CheckLineOptions, CheckRunnerWords, ParseCommandLine
#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Row order fixes the answer slots: GT is slot 0 and GH slot 1, indexes shared with Config::answer
// and Config::silent. The null row ends CommandIndex's loop, and each default answer already
// carries CR LF.
const CommandRow KCommands[] = {
    {"GT", "23.45\r\n"},
    {"GH", "41.20\r\n"},
    {nullptr, nullptr},
};

namespace {

const char* const KUsage =
    "Usage: climora-sim [options]                     serve a simulated sensor on a pty\n"
    "       climora-sim [options] --com N -- COMMAND [ARGS...]\n"
    "                                                 run COMMAND with the sensor as COMn\n"
    "       climora-sim --line DEVICE [options] [-- COMMAND [ARGS...]]\n"
    "                                                 serve on a serial device instead\n"
    "\n"
    "The sensor answers each \"GT\\n\" line with the temperature and each \"GH\\n\" line with\n"
    "the humidity, both followed by CR LF. Lone line feeds and other lines get no answer.\n"
    "\n"
    "Answers:\n"
    "  --temperature TEXT   temperature text (default 23.45)\n"
    "  --humidity TEXT      humidity text (default 41.20)\n"
    "  --gt-reply BYTES     answer GT with exactly these bytes instead (no CR LF added)\n"
    "  --gh-reply BYTES     answer GH with exactly these bytes instead\n"
    "                       BYTES may hold \\n \\r \\t \\0 \\\\ \\xNN and \\{COUNT*C}, COUNT\n"
    "                       copies of the character or escape C: 2\\{121*0}e-120\\r\\n\n"
    "  --silent WHICH       give no answer to GT, GH or all\n"
    "  --delay MS           wait MS milliseconds before each answer\n"
    "  --pieces N           send each answer in N pieces ...\n"
    "  --gap MS             ... MS milliseconds apart (default 100)\n"
    "  --hangup-after N     after N commands, hang up (close the line) at the next byte that\n"
    "                       arrives; 0 hangs up at the first byte\n"
    "  --cut-answer N       send only the first N bytes of the first answer, then hang up\n"
    "  --flood BYTES        send BYTES over and over without pause for the whole run, before\n"
    "                       and after each command; answers go out in between\n"
    "\n"
    "Line and records:\n"
    "  --cooked-start       begin with a cooked line (canonical, echo, CR/LF mapping, 9600\n"
    "                       baud, 2 stop bits, hardware and XON/XOFF flow control), so that\n"
    "                       every raw setting a client needs must be made by the client\n"
    "                       itself; the default is a raw line. A pty always keeps 8 data\n"
    "                       bits and no parity, whatever is asked for.\n"
    "  --log FILE           write every byte received, unchanged, to FILE\n"
    "  --settings FILE      write the line settings seen when the first command arrives\n"
    "                       (or, failing that, when the command ends) to FILE; on a\n"
    "                       device, those of the device itself\n"
    "  --realtime           serve with real-time priority, so that answers stay prompt on a\n"
    "                       busy machine (needs the right to use SCHED_FIFO)\n"
    "  --line DEVICE        serve on this serial device instead of a pty of its own: the\n"
    "                       client opens the other end of its cable. The device is opened\n"
    "                       exclusively and set raw; a hang-up closes it, so the sensor\n"
    "                       falls silent and drops DTR and RTS. Only for a port wired for\n"
    "                       testing, such as one of a virtual machine.\n"
    "  --line-rate BAUD     the device's rate (default 115200)\n"
    "  --line-frame DPS     its data bits (5-8), parity (N, E, O, M or S) and stop bits\n"
    "                       (1 or 2) (default 8N1)\n"
    "\n"
    "Runner:\n"
    "  --com N              bind the pty as /dev/ttyS(N-1), the device of COMN (1..99)\n"
    "  --no-port            bind no serial port at all\n"
    "  --hold               open and lock (flock) the bound port for the whole run, as a\n"
    "                       program holding the port would\n"
    "  -- COMMAND ARGS...   run COMMAND in a private mount namespace whose /dev holds the\n"
    "                       bound port, null, zero, full, random, urandom, pts, shm and fd\n"
    "                       and nothing else. Its output passes through unchanged; the\n"
    "                       runner exits with its status (77: no namespace permitted).\n"
    "                       With --line, COMMAND runs with the machine's own /dev, in which\n"
    "                       the other end of the cable is its port (no --com, --hold).\n"
    "\n"
    "Without a command the path of the line (the pty's slave, or the device) is printed and\n"
    "the line served until the simulator is killed.\n"
    "climora on POSIX opens only /dev/ttyS*, so to point climora at the simulator use the\n"
    "runner:  climora-sim --com 3 -- climora -v -a -d COM3\n";

// The commands of the sensor protocol, in the order of the answer slots.
bool ParseCount(const char* text, long low, long high, long& value) {
    // A failed parse leaves value untouched. Trailing text, an empty string, overflow (errno set
    // by strtol) and anything outside [low, high] all fail. For example, "12x" fails at *end,
    // while "007" gives 7.
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

// Returns the value 0 to 15 of one hexadecimal digit in either case, or -1 for any other
// character, including the terminator.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads one character or escape at text[at], advancing at. False on a malformed escape.
bool ParseOne(const char* text, size_t& at, char& out) {
    // A plain character is copied as it is, and the position moves on by one.
    if (text[at] != '\\') {
        out = text[at++];
        return true;
    }
    // When the backslash is the last character, kind is the terminator, and the default case
    // rejects it without reading further.
    char kind = text[at + 1];
    switch (kind) {
    case 'n':
        out = '\n';
        break;
    case 'r':
        out = '\r';
        break;
    case 't':
        out = '\t';
        break;
    case '0':
        out = '\0';
        break;
    case '\\':
        out = '\\';
        break;
    case 'x': {
        int high = HexDigit(text[at + 2]);
        // The second digit is read only when the first is a hex digit, so neither read passes a
        // terminator at the first digit's place.
        int low = high >= 0 ? HexDigit(text[at + 3]) : -1;
        if (low < 0) {
            return false;
        }
        // Example: "\x4A" gives 4*16+10 = 74. The position moves past all four characters.
        out = (char)(high * 16 + low);
        at += 4;
        return true;
    }
    default:
        return false;
    }
    // Each two-character escape (\n \r \t \0 \\) moves the position by two.
    at += 2;
    return true;
}

// Turns the escaped text of --gt-reply/--gh-reply into the bytes to send.
bool ParseBytes(const char* text, std::string& bytes) {
    // The target is emptied first, so a repeated option replaces the earlier bytes instead of
    // adding to them.
    bytes.clear();
    size_t at = 0;
    while (text[at] != '\0') {
        // Example from the usage text: "2\{121*0}e-120\r\n" gives '2', then 121 '0' characters,
        // then "e-120", CR and LF.
        if (text[at] == '\\' && text[at + 1] == '{') {
            // \{COUNT*C}
            char* end = nullptr;
            errno = 0;
            long count = strtol(text + at + 2, &end, 10);
            // A count of 0 is accepted and adds nothing. The count must be directly followed by
            // '*', and anything above 1000000 is refused.
            if (errno != 0 || end == text + at + 2 || *end != '*' || count < 0 || count > 1000000) {
                return false;
            }
            // The position moves just past the '*', onto C.
            at = (size_t)(end + 1 - text);
            char c = 0;
            // C may itself be an escape, such as \{3*\x00}. The terminator check comes first
            // because ParseOne would copy a terminator and step past it.
            if (text[at] == '\0' || !ParseOne(text, at, c) || text[at] != '}') {
                return false;
            }
            ++at;
            bytes.append((size_t)count, c);
            continue;
        }
        // A \0 escape puts a real zero byte into the string; std::string keeps it and does not end
        // there.
        char c = 0;
        if (!ParseOne(text, at, c)) {
            return false;
        }
        bytes.push_back(c);
    }
    return true;
}

// Compares case-insensitively, so "gh" gives 1. Returns -1 for any other text, which --silent
// turns into an error.
int CommandIndex(const char* name) {
    for (int i = 0; KCommands[i].line; ++i) {
        if (strcasecmp(name, KCommands[i].line) == 0) {
            return i;
        }
    }
    return -1;
}

// Every option has a code of its own: getopt_long takes an abbreviation that fits several
// options with one code as the first of them instead of rejecting it.
enum OptionCode {
    // The codes start at 1000, so none can be mistaken for '?' or a single character that
    // getopt_long returns.
    KOptTemperature = 1000,
    KOptHumidity,
    KOptGtReply,
    KOptGhReply,
    KOptSilent,
    KOptDelay,
    KOptPieces,
    KOptGap,
    KOptHangupAfter,
    KOptCutAnswer,
    KOptFlood,
    KOptCookedStart,
    KOptLog,
    KOptSettings,
    KOptRealtime,
    KOptLine,
    KOptLineRate,
    KOptLineFrame,
    KOptCom,
    KOptNoPort,
    KOptHold,
    KOptHelp,
};

// getopt_long returns the row's code and sets index to the row. ApplyOption receives that row's
// full name, so abbreviations are already resolved. The zero row ends the table.
const struct option KOptions[] = {
    {"temperature", required_argument, nullptr, KOptTemperature},
    {"humidity", required_argument, nullptr, KOptHumidity},
    {"gt-reply", required_argument, nullptr, KOptGtReply},
    {"gh-reply", required_argument, nullptr, KOptGhReply},
    {"silent", required_argument, nullptr, KOptSilent},
    {"delay", required_argument, nullptr, KOptDelay},
    {"pieces", required_argument, nullptr, KOptPieces},
    {"gap", required_argument, nullptr, KOptGap},
    {"hangup-after", required_argument, nullptr, KOptHangupAfter},
    {"cut-answer", required_argument, nullptr, KOptCutAnswer},
    {"flood", required_argument, nullptr, KOptFlood},
    {"cooked-start", no_argument, nullptr, KOptCookedStart},
    {"log", required_argument, nullptr, KOptLog},
    {"settings", required_argument, nullptr, KOptSettings},
    {"realtime", no_argument, nullptr, KOptRealtime},
    {"line", required_argument, nullptr, KOptLine},
    {"line-rate", required_argument, nullptr, KOptLineRate},
    {"line-frame", required_argument, nullptr, KOptLineFrame},
    {"com", required_argument, nullptr, KOptCom},
    {"no-port", no_argument, nullptr, KOptNoPort},
    {"hold", no_argument, nullptr, KOptHold},
    {"help", no_argument, nullptr, KOptHelp},
    {nullptr, 0, nullptr, 0},
};

// Options that set a whole number: they differ only in range, target and noun.
struct CountOption {
    const char* name;
    long low;
    long high;
    // A pointer to a long member of Config lets one loop store into whichever field the row names.
    long Config::*target;
    const char* noun; // "bad number of NOUN"
};

// Ranges are inclusive. --pieces 0 is refused because the minimum is 1. The -1 defaults of
// hangup-after and cut-answer cannot be given here and only hold when the option is absent.
const CountOption KCountOptions[] = {
    {"delay", 0, 3600000, &Config::delayMs, "milliseconds"},
    {"gap", 0, 3600000, &Config::gapMs, "milliseconds"},
    {"pieces", 1, 1000000, &Config::pieces, "pieces"},
    {"hangup-after", 0, 1000000000, &Config::hangupAfter, "commands"},
    {"cut-answer", 0, 1000000000, &Config::cutAnswer, "bytes"},
    {"line-rate", 50, 4000000, &Config::lineRate, "baud"},
    {nullptr, 0, 0, nullptr, nullptr},
};

// Options without an argument that switch a behaviour on.
struct SwitchOption {
    const char* name;
    bool Config::*target;
};

// Each switch only turns its field on; no option turns one back off.
const SwitchOption KSwitchOptions[] = {
    {"cooked-start", &Config::cookedStart},
    {"realtime", &Config::realtime},
    {"no-port", &Config::noPort},
    {"hold", &Config::hold},
    {nullptr, nullptr},
};

// An option of KCountOptions or KSwitchOptions, by its full name: 0, or the exit status.
int ApplyTableOption(const char* name, const char* argument, Config& config) {
    // Switches are searched first, by exact full name. Their argument is ignored, and it is null
    // for these no_argument options.
    for (const SwitchOption* row = KSwitchOptions; row->name; ++row) {
        if (strcmp(name, row->name) == 0) {
            config.*row->target = true;
            return 0;
        }
    }
    for (const CountOption* row = KCountOptions; row->name; ++row) {
        if (strcmp(name, row->name) != 0) {
            continue;
        }
        // ParseCount writes only on success, so a rejected value leaves the default in place
        // before the exit.
        if (!ParseCount(argument, row->low, row->high, config.*row->target)) {
            char format[64];
            // "%%s" becomes "%s" in the built format, and Complain fills it with the argument. For
            // example, --delay x gives: bad number of milliseconds "x".
            snprintf(format, sizeof format, "bad number of %s \"%%s\"", row->noun);
            Complain(format, argument);
            return KExitUsage;
        }
        return 0;
    }
    // A name found in neither table prints the usage text to standard error and gives the usage
    // status.
    fputs(KUsage, stderr);
    return KExitUsage;
}

// One option that getopt_long recognised: 0, -1 after --help, or the exit status.
int ApplyOption(int code, const char* name, const char* argument, Config& config) {
    switch (code) {
    case KOptTemperature:
    case KOptHumidity:
        // The text is stored with CR LF appended: --temperature 19.5 makes slot 0 "19.5\r\n". A
        // later --gt-reply for the same slot replaces it, so the last option given for a slot
        // wins.
        config.answer[code == KOptTemperature ? 0 : 1] = std::string(argument) + "\r\n";
        return 0;
    case KOptGtReply:
    case KOptGhReply:
        // ParseBytes writes straight into the answer slot. No CR LF is added, so the bytes go out
        // exactly as written.
        if (!ParseBytes(argument, config.answer[code == KOptGtReply ? 0 : 1])) {
            Complain("malformed escape in the answer \"%s\"", argument);
            return KExitUsage;
        }
        return 0;
    case KOptSilent:
        // "all" is matched in any case and silences both slots. Repeated --silent options add up
        // and never undo each other.
        if (strcasecmp(argument, "all") == 0) {
            config.silent[0] = config.silent[1] = true;
        } else if (CommandIndex(argument) >= 0) {
            config.silent[CommandIndex(argument)] = true;
        } else {
            Complain("--silent takes GT, GH or all, not \"%s\"", argument);
            return KExitUsage;
        }
        return 0;
    case KOptFlood:
        // An empty result is refused because an empty flood means none, so --flood "\{0*x}" is an
        // error too.
        if (!ParseBytes(argument, config.flood) || config.flood.empty()) {
            Complain("malformed or empty flood \"%s\"", argument);
            return KExitUsage;
        }
        return 0;
    case KOptLog:
        config.logPath = argument;
        return 0;
    case KOptSettings:
        config.settingsPath = argument;
        return 0;
    case KOptLine:
        config.linePath = argument;
        return 0;
    case KOptLineFrame:
        // Exactly three characters are required, such as "7E2". The length check keeps argument[1]
        // from being the terminator, which strchr would otherwise find in "NEOMS". Lowercase
        // parity letters are refused.
        if (strlen(argument) != 3 || argument[0] < '5' || argument[0] > '8' ||
            !strchr("NEOMS", argument[1]) || (argument[2] != '1' && argument[2] != '2')) {
            Complain("--line-frame takes data bits, parity and stop bits such as 8N1, not \"%s\"",
                     argument);
            return KExitUsage;
        }
        config.lineFrame = argument;
        return 0;
    case KOptCom:
        // Port numbers run from 1 to 99. 0 stays the mark for no --com at all.
        if (!ParseCount(argument, 1, 99, config.com)) {
            Complain("--com takes a port number from 1 to 99, not \"%s\"", argument);
            return KExitUsage;
        }
        return 0;
    case KOptHelp:
        // -1 makes main exit with status 0 after the usage text.
        fputs(KUsage, stdout);
        return -1;
    default:
        return ApplyTableOption(name, argument, config);
    }
}

// Options that only make sense with a device line, or only without one. A device's client is
// the other end of a cable: the runner neither binds nor holds it, and the pty's cooked start has
// no counterpart there.
int CheckLineOptions(const Config& config) {
    // A non-empty linePath is what selects a device. A lineRate of 0 or an empty lineFrame means
    // the option was not given, which works because --line-rate cannot be set below 50.
    const bool device = !config.linePath.empty();
    if (device && (config.cookedStart || config.com != 0 || config.noPort || config.hold)) {
        Complain("%s", "--line excludes --cooked-start, --com, --no-port and --hold");
        return KExitUsage;
    }
    if (!device && (config.lineRate != 0 || !config.lineFrame.empty())) {
        Complain("%s", "--line-rate and --line-frame need --line");
        return KExitUsage;
    }
    return 0;
}

// The words after the options: none, or a command after "--" with what the runner needs.
int CheckRunnerWords(int argc, char** argv, Config& config) {
    // With "+", parsing stops at the first word that is not an option, and getopt_long consumes a
    // "--". A command therefore counts only when the word just before it is "--". In "--com 3 --
    // climora -v", optind is at "climora". A "--" with nothing after it leaves optind at argc and
    // gives the standalone mode.
    bool runner = optind < argc && strcmp(argv[optind - 1], "--") == 0;
    if (optind < argc && !runner) {
        Complain("unexpected argument \"%s\" (a command follows \"--\")", argv[optind]);
        return KExitUsage;
    }
    if (runner) {
        // The command points into argv itself, and argv's closing null pointer ends its word list.
        config.command = argv + optind;
        // With --line, the command keeps the machine's /dev, so it needs neither --com nor
        // --no-port.
        if (config.com == 0 && !config.noPort && config.linePath.empty()) {
            Complain("%s", "a command needs --com N, --no-port or --line");
            return KExitUsage;
        }
        if (config.noPort && (config.com != 0 || config.hold)) {
            Complain("%s", "--no-port excludes --com and --hold");
            return KExitUsage;
        }
    } else if (config.com != 0 || config.noPort || config.hold) {
        Complain("%s", "--com, --no-port and --hold need a command after \"--\"");
        return KExitUsage;
    }
    return 0;
}

} // namespace

int ParseCommandLine(int argc, char** argv, Config& config) {
    // Defaults are filled in before any option is read, so the options override them.
    for (int i = 0; i < KCommandCount; ++i) {
        config.answer[i] = KCommands[i].defaultAnswer;
    }
    // "+": stop at the first word that is not an option; the command's own words stay untouched.
    int option;
    int index = 0;
    // The option string holds only "+", so no short option exists. getopt_long sets index for each
    // long option it recognises.
    while ((option = getopt_long(argc, argv, "+", KOptions, &index)) != -1) {
        // getopt_long returns '?' for an unknown option or a missing argument. It prints its own
        // message first, unless opterr has been cleared, and the usage text follows.
        if (option == '?') {
            fputs(KUsage, stderr);
            return KExitUsage;
        }
        int status = ApplyOption(option, KOptions[index].name, optarg, config);
        if (status != 0) {
            return status;
        }
    }
    // The cross-option checks run only once every option has been read, so the order of options on
    // the command line does not matter.
    int status = CheckLineOptions(config);
    return status != 0 ? status : CheckRunnerWords(argc, argv, config);
}

// The format must hold at most one %s. Callers with a finished message pass "%s" and the message
// as detail, so any '%' characters in the message are not read as conversions.
void Complain(const char* format, const char* detail) {
    fprintf(stderr, "climora-sim: ");
    fprintf(stderr, format, detail);
    fprintf(stderr, "\n");
}
