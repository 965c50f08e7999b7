#pragma once
// The error a route throws while it is being set up, before any promise exists (unsupported
// method, refused or missing file): the router answers it at once with `code` and the text.
// It keeps both across threads (clone()/raise()), so it is answered with its code wherever it
// is caught.
#include "exceptions.h"

namespace tarvex::http {

class http_exception : public MessageException {
public:
    http_exception(const std::string& text, int code) : MessageException(text), code(code) {}
    ~http_exception() override;
    void raise() const override;
    http_exception* clone() const override;

    int code;
};

} // namespace tarvex::http
