#pragma once
// Self-signed test certificates, made by `openssl req -x509` for the names localhost and
// 127.0.0.1, so a client that checks host names accepts them when it trusts the file itself.
#include <QString>

namespace testcert {

struct files {
    QString certificate; // PEM certificate
    QString key;         // PEM RSA private key, unencrypted
};

// Writes <dir>/<name>.pem and <dir>/<name>.key; fails the calling test when openssl fails.
files make(const QString& dir, const QString& name);

} // namespace testcert
