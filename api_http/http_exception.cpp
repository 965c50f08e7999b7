#include "http_exception.h"

namespace tarvex::http {

http_exception::~http_exception() = default;

} // namespace tarvex::http
