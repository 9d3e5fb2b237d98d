// The sensor's line protocol as climora speaks it: one exchange per quantity. The front end and
// the benchmark's in-process floor both run this one definition.
#ifndef CLIMORA_SENSOR_H
#define CLIMORA_SENSOR_H

#include "serial.h"

// The 3-byte commands of the protocol.
const char* const KTemperatureCommand = "GT\n";
const char* const KHumidityCommand = "GH\n";

enum ExchangeResult {
    KExchangeAnswered,    // bytes arrived; reply holds them, terminated
    KExchangeSilent,      // the read ended with nothing
    KExchangeWriteFailed, // the command could not be sent; port.errorMsg says why
    KExchangeReadFailed,  // the read failed; port.errorMsg says why
};

// One exchange on an open port: a lone line feed, a purge of both queues, the command (3 bytes),
// a pause of 1 ms and one read of at most capacity - 1 bytes (127 for climora's 128-byte
// buffer). reply is terminated after what was read, empty when nothing was.
ExchangeResult SensorExchange(CSerial& port, const char* command, unsigned char* reply,
                              int capacity);

#endif
