// The relay's admission rules on their own: which station texts name a known station, where a
// client's token is taken from, who a client is, and the request URL as the log shows it.
#include "relay_admission.h"

#include "bearer_token.h"
#include "clock.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// The key tokenWith signs with unless told otherwise, and the one the client test's admission
// checks against. The two must stay the same, or the rows that expect a token's subject would get
// the peer's address.
const QString kSiteKey = QStringLiteral("relay site key: 32 bytes or more");

// A token signed with `key` that names `claims` and lasts an hour.
QByteArray tokenWith(QJsonObject claims, const QString& key = kSiteKey)
{
    // The claims are the function's own copy, and an "exp" the caller named is replaced.
    claims.insert("exp", qint64(tarvex::Clock::nowSecs() + 3600));
    const QByteArray header = QByteArray("{}").toBase64();
    const QByteArray body = QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64();
    // The MAC covers both encoded parts with the dot between them, so it is taken after they are
    // encoded. Its hex text, not its raw bytes, is then Base64url-encoded without padding, while
    // header and body keep standard Base64 with padding: "{}" becomes "e30=".
    const QByteArray mac = tarvex::http::hmacMd5(key.toUtf8(), header + "." + body).toHex();
    return header + "." + body + "." + mac.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

TEST(RelayAdmission, OnlyThePlainNumberOfAKnownStationIsKnown)
{
    relay_admission admission;
    // Just 5 and the largest quint32 are known, so " 5", "05", "+5" and "0x5", which a lenient
    // reader takes for 5, are refused for their form. 4294967301 is 2^32 + 5 and would turn into 5
    // if it were cut to 32 bits.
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
    // The Bearer scheme is matched in either case. A header of another scheme counts as no token,
    // so the query is still read; its value is percent-decoded, "%2B" to "+" and "%3D" to "=".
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
    // The same object is asked again after its settings change, so they have to be read at each
    // call.
    admission.tokens.require_token = true;
    admission.tokens.token_sign_key = QStringLiteral("site key");
    EXPECT_FALSE(admission.admitsClient(QUrl(QStringLiteral("wss://h:1/")), QByteArray()));
    EXPECT_FALSE(admission.admitsClient(QUrl(QStringLiteral("wss://h:1/?token=a.b.c")), QByteArray("Bearer a.b.c")));
}

TEST(RelayAdmission, AClientIsItsTokensSubjectWhenTokensAreRequiredElseItsAddress)
{
    const QByteArray ann = "Bearer " + tokenWith({{"user_id", "u-1"}, {"userName", "Ann"}});
    const QByteArray named = "Bearer " + tokenWith({{"userName", "Ann"}});
    // Names the same subject as `ann`, so a reader that skipped the signature would answer
    // "token:u-1" instead of the address.
    const QByteArray forged = "Bearer " + tokenWith({{"user_id", "u-1"}}, QStringLiteral("another key"));
    // A null `url` stands for one built below with ann's token in its query. The mapped IPv4 peer
    // has to be unwrapped before the /64 cut: all such addresses begin with 64 zero bits and would
    // otherwise share one client name.
    struct Case {
        const char* name;
        bool required;
        QByteArray authorization;
        const char* url;
        const char* peer;
        const char* client;
    } cases[] = {
        {"no token asked: the address", false, ann, "wss://h:1/", "127.0.0.2", "peer:127.0.0.2"},
        {"an IPv4-mapped peer by its IPv4 address", false, {}, "wss://h:1/", "::ffff:127.0.0.2", "peer:127.0.0.2"},
        {"an IPv6 peer by its /64", false, {}, "wss://h:1/", "2001:db8:1:2::17", "peer:2001:db8:1:2::/64"},
        {"tokens required: the subject", true, ann, "wss://h:1/", "127.0.0.2", "token:u-1"},
        {"the same subject from another address", true, ann, "wss://h:1/", "10.0.0.9", "token:u-1"},
        {"no user_id: the user name", true, named, "wss://h:1/", "127.0.0.2", "token:Ann"},
        {"the token in the query", true, {}, nullptr, "127.0.0.2", "token:u-1"},
        {"a token that does not check: the address", true, forged, "wss://h:1/", "127.0.0.2", "peer:127.0.0.2"},
    };
    for (const Case& c : cases) {
        relay_admission admission;
        admission.tokens.require_token = c.required;
        admission.tokens.token_sign_key = kSiteKey;
        // mid(7) drops "Bearer " and leaves the bare token. Its standard Base64 may hold "+", "/"
        // and "=", hence the percent-encoding.
        const QUrl url = c.url ? QUrl(QString::fromLatin1(c.url))
                               : QUrl(QStringLiteral("wss://h:1/?token=") +
                                      QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(ann.mid(7)))));
        EXPECT_EQ(admission.clientOf(url, c.authorization, QHostAddress(QString::fromLatin1(c.peer))),
                  QString::fromLatin1(c.client))
            << c.name;
    }
}

TEST(RelayAdmission, TheLogShowsNoToken)
{
    // The masked token moves to the end of the query, and repeated tokens leave a single mask. A
    // URL without a token gains none.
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
