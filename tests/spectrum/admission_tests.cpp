// The relay's admission rules on their own: which station texts name a known station, where a
// client's token is taken from, and the request URL as the log shows it.
#include "relay_admission.h"

#include <gtest/gtest.h>

TEST(RelayAdmission, OnlyThePlainNumberOfAKnownStationIsKnown)
{
    relay_admission admission;
    admission.stationKnown = [](quint32 station) { return station == 5 || station == 4294967295u; };
    struct Case {
        const char* station;
        bool known;
    } cases[] = {
        {"5", true},   {"4294967295", true}, {"6", false},  {"", false},   {" 5", false}, {"5 ", false},
        {"05", false}, {"+5", false},        {"-5", false}, {"5.0", false}, {"0x5", false}, {"4294967301", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(admission.knowsStation(QString::fromLatin1(c.station)), c.known) << '"' << c.station << '"';

    relay_admission noEngine; // no question to ask: nothing is known
    EXPECT_FALSE(noEngine.knowsStation(QStringLiteral("5")));
}

TEST(RelayAdmission, TokenFromTheHeaderElseFromTheQuery)
{
    struct Case {
        const char* name;
        const char* url;
        QByteArray authorization;
        QByteArray token;
    } cases[] = {
        {"header", "wss://h:1/", "Bearer a.b.c", "a.b.c"},
        {"header wins", "wss://h:1/?token=q.r.s", "bearer a.b.c", "a.b.c"},
        {"query", "wss://h:1/?token=q.r.s", "", "q.r.s"},
        {"query percent-encoded", "wss://h:1/path?x=1&token=q%2Br.s%3D&y=2", "", "q+r.s="},
        {"header of another scheme", "wss://h:1/?token=q.r.s", "Basic a.b.c", "q.r.s"},
        {"none", "wss://h:1/?tok=q.r.s", "Basic a.b.c", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(handshakeToken(QUrl(QString::fromLatin1(c.url)), c.authorization), c.token) << c.name;
}

TEST(RelayAdmission, NoTokenAskedUnlessRequired)
{
    relay_admission admission;
    EXPECT_TRUE(admission.admitsClient(QUrl(QStringLiteral("wss://h:1/")), QByteArray()));
    admission.tokens.require_token = true;
    admission.tokens.token_sign_key = QStringLiteral("site key");
    EXPECT_FALSE(admission.admitsClient(QUrl(QStringLiteral("wss://h:1/")), QByteArray()));
    EXPECT_FALSE(admission.admitsClient(QUrl(QStringLiteral("wss://h:1/?token=a.b.c")), QByteArray("Bearer a.b.c")));
}

TEST(RelayAdmission, TheLogShowsNoToken)
{
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"wss://h:1/?token=secret.part.sig", "wss://h:1/?token=****"},
        {"wss://h:1/live?a=1&token=secret%2Bpart&b=2", "wss://h:1/live?a=1&b=2&token=****"},
        {"wss://h:1/?token=one&token=two", "wss://h:1/?token=****"},
        {"wss://h:1/live?a=1", "wss://h:1/live?a=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(urlForLog(QUrl(QString::fromLatin1(c.url))), QString::fromLatin1(c.shown)) << c.url;
}
