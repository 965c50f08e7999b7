/*
 * Both overrides copy *this as request_refused, so neither slices it to MessageException.
 */
#include "request_refused.h"

request_refused::~request_refused() = default;

void request_refused::raise() const { throw request_refused(*this); }
request_refused* request_refused::clone() const { return new request_refused(*this); }
