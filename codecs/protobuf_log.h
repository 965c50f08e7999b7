#pragma once
// libprotobuf reports some problems itself (for example a text field that is not UTF-8);
// those lines belong in the main log with the rest, not on standard error.
namespace codec_protobuf {

// Installs the handler once per process; later calls do nothing.
void routeLogToMainLog();

} // namespace codec_protobuf
