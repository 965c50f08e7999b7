/*
 * Brings libprotobuf's own messages into the main log: the installer registers a handler, which
 * translates the level and writes one line with the source position.
 */
#include "protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>

#include "logger.h"

namespace codec_protobuf {

namespace {

void toMainLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message)
{
    // A level outside the four cases stays DEBUG.
    LogLevel ours = DEBUG;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO: ours = DEBUG; break;
    case google::protobuf::LOGLEVEL_WARNING: ours = WARNING; break;
    case google::protobuf::LOGLEVEL_ERROR:
    // Fatal shares ERROR with ordinary errors.
    case google::protobuf::LOGLEVEL_FATAL: ours = ERROR; break;
    }
    log_operator(_logger(), ours) << "libprotobuf " << file << ":" << line << ": " << message;
}

} // namespace

void routeLogToMainLog()
{
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&toMainLog); });
}

} // namespace codec_protobuf
