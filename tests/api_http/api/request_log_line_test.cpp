// The request's log line: api_key and token values masked, control characters shown, long texts cut.
#include <gtest/gtest.h>

#include "request_log_line.h"

using namespace tarvex::http;

TEST(RequestLogLine, MasksApiKeysAndTokens)
{
    struct Case {
        const char* query;
        const char* shown;
    };
    // The whole name must match, so "my_api_key" and "tokens" keep their values. The mask is four
    // stars whatever the value's length, even for an empty one, while a bare "api_key" without "="
    // stays as it is.
    const Case cases[] = {
        {"api_key=secret", "api_key=****"},
        {"a=1&api_key=s1,s2&b=2", "a=1&api_key=****&b=2"},
        {"api_key=&x=api_key", "api_key=****&x=api_key"},
        {"my_api_key=x", "my_api_key=x"},
        {"api_key", "api_key"},
        {"token=eyJhbGciOi.eyJleHAiOjE.c2ln", "token=****"},
        {"limit=5&token=t&api_key=k", "limit=5&token=****&api_key=****"},
        {"my_token=x&tokens=y", "my_token=x&tokens=y"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(maskedQuery(c.query), QString(c.shown)) << c.query;
}

TEST(RequestLogLine, LayoutAndHostileText)
{
    // The query goes in raw: the line masks it itself.
    EXPECT_EQ(requestLogLine("127.0.0.1", "/api/stats", "GET", "api_key=k&limit=5"),
              "127.0.0.1 requests to: /api/stats method: GET query:  api_key=****&limit=5");
    // CR and LF come out as visible escapes, so a path cannot start a second log line.
    EXPECT_EQ(requestLogLine("::1", "/a\r\nforged", "GET", ""), "::1 requests to: /a\\x0d\\x0aforged method: GET query:  ");
    const QString line = requestLogLine("p", QString(5000, 'x'), "GET", QString(5000, 'q'));
    // Path and query are each cut separately, hence twice the limit; 200 leaves room for the fixed
    // words and the cut marks, which give the length before cutting.
    EXPECT_LT(line.size(), 2 * kMaxShownChars + 200);
    EXPECT_TRUE(line.contains("... (5000 chars)"));
}
