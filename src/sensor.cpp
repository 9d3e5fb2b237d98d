#include "sensor.h"

#include "comm.h"

ExchangeResult SensorExchange(CSerial& port, const char* command, unsigned char* reply,
                              int capacity) {
    static const unsigned char KLineFeed = '\n';
    reply[0] = '\0';
    // The line feed ends any half line the sensor may hold; the purge drops whatever is queued.
    port.Write(&KLineFeed, 1);
    port.Flush();
    if (port.Write((const unsigned char*)command, 3) < 0) {
        return KExchangeWriteFailed;
    }
    Sleep(1);
    int got = port.Read(reply, capacity - 1);
    if (got < 0) {
        return KExchangeReadFailed;
    }
    reply[got] = '\0';
    return got > 0 ? KExchangeAnswered : KExchangeSilent;
}
