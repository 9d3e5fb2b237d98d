// The sensor's line protocol as climora speaks it: one exchange per quantity, and what counts as
// a reading in an answer. The front end and the benchmark's in-process floor both run this one
// definition.
#ifndef CLIMORA_SENSOR_H
#define CLIMORA_SENSOR_H

#include "serial.h"

// The 3-byte commands of the protocol.
const char* const KTemperatureCommand = "GT\n";
const char* const KHumidityCommand = "GH\n";

enum AnswerKind {
    KAnswerReading,    // a whole line that begins with a finite number
    KAnswerIncomplete, // the answer stops before its line is whole: cut by the read window
    KAnswerInvalid,    // a whole line, or too much of one, that is no reading
};

// Judges the bytes one read delivered (length of them; NULs included, text[length] must be
// readable and zero). A reading is a number at the start (after blanks and line ends), followed
// within these bytes by CR or LF, with nothing between that could belong to a number: no digit,
// no point, no comma, no control character other than a tab (so "23.45 C\r\n" is one, "23,45"
// or "23.45.6" is not). Without a line end after the number the answer is incomplete, as it is
// when it holds only blanks or the start of a sign and point; a value that is not finite in
// single precision is invalid. value is set for a reading only.
AnswerKind ParseAnswer(const unsigned char* text, int length, float* value);

enum ExchangeResult {
    KExchangeReading,     // *reading holds the sensor's value
    KExchangeSilent,      // the read ended with nothing
    KExchangeIncomplete,  // an answer cut by the read window (see ParseAnswer)
    KExchangeInvalid,     // an answer that is no reading
    KExchangeWriteFailed, // the command could not be sent; port.errorMsg says why
    KExchangeReadFailed,  // the read failed; port.errorMsg says why
};

// One exchange on an open port: a lone line feed, a purge of both queues, the command (3 bytes),
// a pause of 1 ms and one read of at most 127 bytes, judged by ParseAnswer.
ExchangeResult SensorExchange(CSerial& port, const char* command, float* reading);

#endif
