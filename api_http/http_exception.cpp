/*
 * raise() and clone() both name the concrete type, so the copy keeps `code`.
 */
#include "http_exception.h"

namespace tarvex::http {

http_exception::~http_exception() = default;

void http_exception::raise() const { throw http_exception(*this); }
http_exception* http_exception::clone() const { return new http_exception(*this); }

} // namespace tarvex::http
