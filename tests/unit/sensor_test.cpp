// What counts as a reading in the bytes of one read, and how an exchange reports it.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "fake_comm.h"
#include "sensor.h"

namespace {

AnswerKind Judge(const std::string& answer, float* value) {
    std::string text = answer + '\0'; // as the exchange leaves its buffer
    return ParseAnswer((const unsigned char*)text.data(), (int)answer.size(), value);
}

TEST(ParseAnswer, AReadingIsTheNumberOfAWholeLine) {
    struct Case {
        std::string answer;
        float value;
    };
    const Case cases[] = {
        {"23.45\r\n", 23.45f},
        {"23.45\n", 23.45f},
        {"23.45\r", 23.45f}, // its LF still on the way
        {"  -5.5 C\r\n", -5.5f},
        {"41.2 %RH\r\n", 41.2f},
        {"41.2\t%\r\n", 41.2f},
        {"+7\n", 7.0f},
        {"1e3\r\n", 1000.0f},
        {"23.\r\n", 23.0f},
        {".5\n", 0.5f},
        {"\r\n23.45\r\n", 23.45f}, // the end of an earlier line first
        {"23.45\r\n41.2", 23.45f}, // whatever follows the line is not looked at
        {"3.4028235e38\n", 3.4028235e38f},
        {std::string(121, ' ') + "42.5\r\n", 42.5f}, // 127 bytes, the line end the last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answer));
        float value = 0;
        EXPECT_EQ(Judge(c.answer, &value), KAnswerReading);
        EXPECT_EQ(value, c.value);
    }
}

TEST(ParseAnswer, WhatIsNoReading) {
    struct Case {
        std::string answer;
        AnswerKind kind;
    };
    const Case cases[] = {
        // Cut by the read window: the line is not whole yet.
        {"", KAnswerIncomplete},
        {"2", KAnswerIncomplete},
        {"23.4", KAnswerIncomplete},
        {"23.", KAnswerIncomplete},
        {"23.45", KAnswerIncomplete},
        {"23.45 C", KAnswerIncomplete},
        {"-", KAnswerIncomplete},
        {"+.", KAnswerIncomplete},
        {"\r\n", KAnswerIncomplete},
        {"  ", KAnswerIncomplete},
        {"21.5" + std::string(123, 'x'), KAnswerIncomplete}, // 127 bytes without a line end
        {std::string(126, ' ') + "4", KAnswerIncomplete},
        // Whole, or garbled, but no reading.
        {"23,45\r\n", KAnswerInvalid},
        {std::string("23\0"
                     "45\r\n",
                     7),
         KAnswerInvalid},
        {std::string("\0"
                     "23\r\n",
                     5),
         KAnswerInvalid},
        {"23.45.6\r\n", KAnswerInvalid},
        {"23.45 C 2\r\n", KAnswerInvalid},
        {"23\x1b"
         "45\r\n",
         KAnswerInvalid},
        {"ERR\r\n", KAnswerInvalid},
        {"-x", KAnswerInvalid},
        {"e5\n", KAnswerInvalid},
        {"nan\r\n", KAnswerInvalid},
        {"inf\r\n", KAnswerInvalid},
        {"1e39\r\n", KAnswerInvalid}, // beyond single precision
        {"-1e400\r\n", KAnswerInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answer));
        float value = -1;
        EXPECT_EQ(Judge(c.answer, &value), c.kind);
        EXPECT_EQ(value, -1); // left alone
    }
}

TEST(SensorExchange, ReportsTheKindOfAnswer) {
    struct Case {
        const char* answer;
        ExchangeResult result;
    };
    const Case cases[] = {
        {"19.75\r\n", KExchangeReading},
        {"", KExchangeSilent},
        {"19.7", KExchangeIncomplete},
        {"19,75\r\n", KExchangeInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        fake::Reset();
        fake::QueueReply(c.answer);
        CSerial port;
        ASSERT_EQ(port.Open("COM3", "115200 N81"), 0);
        float reading = 0;
        EXPECT_EQ(SensorExchange(port, KTemperatureCommand, &reading), c.result);
        if (c.result == KExchangeReading) {
            EXPECT_EQ(reading, 19.75f);
        }
    }
}

} // namespace
