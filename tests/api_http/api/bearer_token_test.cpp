// The bearer token check: HMAC-MD5 against the RFC 2202 vectors, tokens made by Python's hmac
// module (an encoder independent of ours), the header forms, and what the token decides in the
// running server: nothing by default, /api/* with HTTP_REQUIRE_TOKEN.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "api_fixture.h"
#include "bearer_token.h"

using namespace apitest;
using namespace tarvex::http;

namespace {

// Handed to checkBearerToken as the present time, so expiry can be tested to the second whatever
// the clock says.
constexpr qint64 kNow = 1700000000;

// A token signed by Python: header and claims in the given Base64 alphabet ("std" with padding,
// "url" without), signature as the system's clients make it.
QByteArray pythonToken(const QString& key, const QString& claimsJson, const QString& alphabet = "std",
                       const QString& signedWithKey = QString())
{
    // The MAC is taken over the two encoded parts with their dot, so each alphabet gives a
    // signature of its own. What is encoded as the third part is the digest's hex text, 32
    // characters, not its 16 raw bytes; Base64 makes 44 characters of it, the last a "=".
    static const char* script = R"PY(
import sys, hmac, hashlib, base64
key, claims, alphabet = sys.argv[2].encode(), sys.argv[3].encode(), sys.argv[4]
header = b'{"alg":"HS256","typ":"JWT"}'
if alphabet == "std":
    p1, p2 = base64.b64encode(header), base64.b64encode(claims)
else:
    p1, p2 = base64.urlsafe_b64encode(header).rstrip(b"="), base64.urlsafe_b64encode(claims).rstrip(b"=")
mac = hmac.new(key, p1 + b"." + p2, hashlib.md5).hexdigest().encode()
sys.stdout.write((p1 + b"." + p2 + b"." + base64.urlsafe_b64encode(mac)).decode())
)PY";
    // A null signedWithKey means key itself; giving another makes a token that is well formed in
    // all but its signature.
    const httptest::ProcessResult r = httptest::runPython(
        script, 0, {signedWithKey.isNull() ? key : signedWithKey, claimsJson, alphabet});
    return r.out;
}

QString claims(qint64 exp)
{
    return QStringLiteral(R"({"exp": %1, "user_id": "u7", "userName": "ann", "userRole": "admin", "apiKey": "k1"})")
        .arg(exp);
}

} // namespace

TEST(HmacMd5, Rfc2202Vectors)
{
    struct Case {
        QByteArray key;
        QByteArray data;
        const char* digest;
    };
    QByteArray key4;
    // The fourth key is the bytes 0x01 to 0x19.
    for (char c = 1; c <= 25; ++c)
        key4.append(c);
    // Keys of 80 bytes pass MD5's 64-byte block and so are hashed to 16 bytes first; the last
    // row's data is longer than a block too.
    const Case cases[] = {
        {QByteArray(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {QByteArray(16, '\xaa'), QByteArray(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, QByteArray(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {QByteArray(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {QByteArray(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {QByteArray(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    int n = 1;
    for (const Case& c : cases)
        EXPECT_EQ(hmacMd5(c.key, c.data).toHex(), QByteArray(c.digest)) << "test case " << n++;
}

TEST(BearerToken, ConstantTimeCompareNeedsEqualBytesAndLengths)
{
    EXPECT_TRUE(equalInConstantTime("abc", "abc"));
    EXPECT_FALSE(equalInConstantTime("abc", "abd"));
    // The first is a prefix of the second: comparing only the shared length would call them equal.
    EXPECT_FALSE(equalInConstantTime("abc", "abcd"));
    EXPECT_TRUE(equalInConstantTime("", ""));
}

TEST(BearerToken, HeaderForms)
{
    EXPECT_EQ(bearerTokenOf("bearer a.b.c"), "a.b.c");
    EXPECT_EQ(bearerTokenOf("Bearer a.b.c"), "a.b.c");
    EXPECT_EQ(bearerTokenOf("BEARER a.b.c"), "a.b.c");
    // Only the scheme's letter case is free: a second space, another scheme, a missing token, or
    // anything before or after gives an empty result.
    for (const char* other : {"bearer  a.b.c", "Basic a.b.c", "a.b.c", "bearer", "bearer a.b.c extra", " bearer a.b.c", ""})
        EXPECT_TRUE(bearerTokenOf(other).isEmpty()) << other;
}

TEST(BearerToken, PythonSignedTokens)
{
    const QString key = QString::fromLatin1(http_api_settings::kBuiltInSignKey);
    struct Case {
        const char* name;
        QByteArray token;
        bool valid;
    };
    const QByteArray good = pythonToken(key, claims(kNow + 60));
    const QList<QByteArray> parts = good.split('.');
    // The table below takes parts[1] and parts[2], so they must exist.
    ASSERT_EQ(parts.size(), 3);
    // A token whose exp equals the present second is refused already; it must be later. The rows
    // with a bad exp are signed with the right key, so it is the claim that fails them:
    // 1700000060.5 is no whole number, 99999999999 is above 2^32. The changed claims have an exp
    // still to come, so it is not expiry that fails them. Cutting 4 of the signature's 44
    // characters leaves 40, which still decode, to the first 30 of the 32 hex characters: a
    // correct beginning must not be enough.
    const Case cases[] = {
        {"valid, standard alphabet", good, true},
        {"valid, URL-safe alphabet", pythonToken(key, claims(kNow + 60), "url"), true},
        {"parts after the third ignored", good + ".more.parts", true},
        {"other key", pythonToken(key, claims(kNow + 60), "std", "another-key"), false},
        {"expired", pythonToken(key, claims(kNow - 1), "std"), false},
        {"expires now", pythonToken(key, claims(kNow), "std"), false},
        {"no exp", pythonToken(key, R"({"userName": "ann"})"), false},
        {"exp not whole", pythonToken(key, QStringLiteral(R"({"exp": %1.5})").arg(kNow + 60)), false},
        {"exp beyond 32 bits", pythonToken(key, R"({"exp": 99999999999})"), false},
        {"claims changed", parts[0] + "." + QByteArray(R"({"exp":1800000000})").toBase64() + "." + parts[2], false},
        {"signature cut", parts[0] + "." + parts[1] + "." + parts[2].left(parts[2].size() - 4), false},
        {"two parts", parts[0] + "." + parts[1], false},
        {"empty", QByteArray(), false},
    };
    for (const Case& c : cases) {
        const HttpContext context = checkBearerToken(c.token, key, kNow);
        EXPECT_EQ(context.valid, c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(context.userName, "ann");
            EXPECT_EQ(context.userRole, "admin");
            EXPECT_EQ(context.user_id, "u7");
            EXPECT_EQ(context.apiKey, "k1");
            EXPECT_EQ(context.exp.toSecsSinceEpoch(), kNow + 60);
        } else {
            // Nothing of a refused token's claims may come through, even where the signature was
            // right, as in the expired rows.
            EXPECT_TRUE(context.userName.isEmpty() && context.apiKey.isEmpty() && context.exp.isNull()) << c.name;
        }
    }
}

TEST(BearerToken, DecidesNothingByDefault)
{
    ApiServer server;
    // The running server goes by the real clock, for which kNow would be long past; ten minutes
    // leave room for a slow run.
    const QByteArray valid = pythonToken(QString::fromLatin1(http_api_settings::kBuiltInSignKey),
                                         claims(QDateTime::currentSecsSinceEpoch() + 600));
    const Reply none = curl("GET", server.url("/api/stats?x=1"));
    const Reply good = curl("GET", server.url("/api/stats?x=1"), QByteArray(), {"-H", "Authorization: Bearer " + valid});
    const Reply bad = curl("GET", server.url("/api/stats?x=1"), QByteArray(), {"-H", "Authorization: Bearer a.b.c"});
    const Reply odd = curl("GET", server.url("/api/stats?x=1"), QByteArray(), {"-H", "Authorization: Basic  xyz"});
    EXPECT_EQ(none.status, 200);
    // A valid, a malformed and a foreign header must each give what no header gives, in status and
    // body.
    for (const Reply* r : {&good, &bad, &odd}) {
        EXPECT_EQ(r->status, none.status);
        EXPECT_EQ(r->body, none.body);
    }
}

TEST(BearerToken, RequiredTokenGuardsTheApiOnly)
{
    http_api_settings tokens;
    // Differs from the built-in key, so that a token signed with that one must fail below: a
    // configured key replaces it rather than being added to it.
    tokens.token_sign_key = "configured key";
    tokens.require_token = true;
    ApiServer server(tokens);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QByteArray valid = pythonToken(tokens.token_sign_key, claims(now + 600));
    const QByteArray builtInKey = pythonToken(QString::fromLatin1(http_api_settings::kBuiltInSignKey), claims(now + 600));
    const QByteArray expired = pythonToken(tokens.token_sign_key, claims(now - 600));

    const Reply none = curl("GET", server.url("/api/stats"));
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "Unauthorized");
    EXPECT_EQ(curl("GET", server.url("/api/stats"), QByteArray(), {"-H", "Authorization: bearer " + builtInKey}).status, 401);
    EXPECT_EQ(curl("GET", server.url("/api/stats"), QByteArray(), {"-H", "Authorization: bearer " + expired}).status, 401);
    EXPECT_EQ(curl("GET", server.url("/api/exception"), QByteArray(), {"-H", "Authorization: bearer " + expired}).status, 401);
    EXPECT_EQ(curl("GET", server.url("/api/stats"), QByteArray(), {"-H", "Authorization: Bearer " + valid}).status, 200);
    // The static files are everyone's.
    EXPECT_EQ(curl("GET", server.url("/missing.html")).body, "File not found");
}

TEST(BearerToken, RequiredTokenIsCheckedAtTheHeadBeforeAnyBodyIsRead)
{
    http_api_settings tokens;
    // token_sign_key is left alone, so the valid token is signed with the built-in key.
    tokens.require_token = true;
    ApiServer server(tokens);
    const QByteArray valid =
        pythonToken(QString::fromLatin1(http_api_settings::kBuiltInSignKey), claims(QDateTime::currentSecsSinceEpoch() + 600));
    struct Row {
        const char* name;
        QByteArray head;
        int status; // 0: no reply while the body is still to come
    };
    // 67108864 is 64 MiB, of which at most one byte is sent: a server that waited for the whole
    // body would never answer the first two rows.
    const Row rows[] = {
        {"no token: 401 at once, the announced 64 MiB never read",
         "POST /api/stats HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n{", 401},
        {"no token, asking to continue: 401, no 100 Continue",
         "POST /api/stats HTTP/1.1\r\nContent-Length: 67108864\r\nExpect: 100-continue\r\n\r\n", 401},
        {"a valid token: the body is awaited", "POST /api/stats HTTP/1.1\r\nContent-Length: 67108864\r\nAuthorization: bearer " +
                                                   valid + "\r\n\r\n{", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        httptest::RawClient client(server.port());
        client.send(row.head);
        if (row.status == 0) {
            // One second of silence with the connection still open is taken as waiting for the
            // body.
            EXPECT_TRUE(client.readAtLeast(1, 1000).isEmpty());
            EXPECT_FALSE(client.closedByServer());
            continue;
        }
        const QList<QByteArray> replies = httptest::splitReplies(client.readUntilClosed(10000));
        // A 100 Continue sent before the 401 would count as a second reply.
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(httptest::statusOf(replies[0]), row.status) << replies[0].toStdString();
        EXPECT_EQ(httptest::bodyOf(replies[0]), "Unauthorized");
        // The announced body was not read, so the connection cannot carry another request and has
        // to end.
        EXPECT_TRUE(client.closedByServer());
    }
}
