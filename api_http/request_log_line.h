#pragma once
// The log line of one HTTP request, as the router writes it (level INFORM):
//   <peer> requests to: <decoded path> method: <method> query:  <query>
// Values of "api_key" and "token" in the query are masked ("****"); control characters are shown as \xNN,
// so a request cannot forge log lines; the path and the query are cut after kMaxShownChars.
#include <QString>

namespace tarvex::http {

constexpr int kMaxShownChars = 1024;

// The query with every "api_key" and "token" value replaced by "****".
QString maskedQuery(const QString& query);

QString requestLogLine(const QString& peer, const QString& decodedPath, const QString& method, const QString& query);

} // namespace tarvex::http
