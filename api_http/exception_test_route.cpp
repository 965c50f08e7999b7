/*
 * Answers from promise timers alone: a result that is ready at once, held back by a delay and
 * bounded by a time-out.
 */
#include "exception_test_route.h"

#include "http_exception.h"
#include "http_request.h"

namespace tarvex::http {

tarvex::Promise<HttpResult> ExceptionTest::handle(HttpRequest& request, const http_api_timing& timing)
{
    const QString method = request.methodString();
    if (method != QLatin1String("GET") && method != QLatin1String("POST"))
        throw http_exception("method not found", 404);
    // By default the 4000 ms time-out passes before the 5000 ms delay.
    return tarvex::Promise<HttpResult>::resolved(HttpResult())
        .delay(timing.exception_test_delay_ms)
        .timeout(timing.exception_test_timeout_ms);
}

} // namespace tarvex::http
