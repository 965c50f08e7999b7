#pragma once
// The error a route throws while it is being set up, before any promise exists (unsupported
// method, refused or missing file): the router answers it at once with `code` and the text.
// Like MessageException it crosses threads only as a plain MessageException (no clone() of its
// own), which is why it is thrown and caught on the HTTP thread only.
#include "exceptions.h"

namespace tarvex::http {

class http_exception : public MessageException {
public:
    http_exception(const std::string& text, int code) : MessageException(text), code(code) {}
    ~http_exception() override;

    int code;
};

} // namespace tarvex::http
