#pragma once
// The browser user interface (HomeHandler): every path that is no API route is a file under
// the static files' directory ("ui/" of the working directory). GET "/" is "index.html".
// Served: only a regular, readable file whose canonical path (symbolic links resolved) lies
// under the canonical directory. A file of at most 64 KiB is read whole with the request; a
// larger one a piece at a time off the HTTP thread as the client takes them, each piece opening
// the file anew (PieceFile: never whole, so a large file costs neither the HTTP thread's time
// nor reply memory, and a slow download holds no descriptor but its socket). "content-type" by
// the name's complete suffix ("js" application/javascript, "html" text/html, else none).
// Refused with http_exception 404: POST ("method not found ", with its trailing blank), any
// other method but GET ("method not found"), a decoded path holding "..", and every name that
// is not such a file ("File not found"); with 503 ("No room now ...") when the file cannot be
// opened for want of a descriptor: a file that exists is never answered 404. Runs on the HTTP
// thread (the file is opened there); nothing is cached.
#include <QString>

#include "http_result.h"
#include "promise.h"

namespace tarvex::http {

class HttpRequest;

class HomeHandler {
public:
    static tarvex::Promise<HttpResult> handle(HttpRequest& request, const QString& uiDir);
};

} // namespace tarvex::http
