#pragma once
// "/api/exception" (ExceptionTest): drives the time-out reply from end to end. Its result
// would come after the delay, but the time-out is shorter, so every GET or POST is answered
// 408 "Task execution timeout" when the time-out passes; another method is answered 404
// "method not found" at once (thrown). No command, no storage, nothing read from the request.
#include "http_api_context.h"
#include "http_result.h"
#include "promise.h"

namespace tarvex::http {

class HttpRequest;

class ExceptionTest {
public:
    static tarvex::Promise<HttpResult> handle(HttpRequest& request, const http_api_timing& timing);
};

} // namespace tarvex::http
