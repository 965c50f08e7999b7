/*
 * Checks two PEM texts, certificate before key, and builds the TLS configuration from them, so
 * when both are unusable the error names the certificate. `error` is written only on failure and
 * must point to a string.
 */
#include "tls_configuration.h"

#include <QSslCertificate>
#include <QSslKey>

std::optional<QSslConfiguration> relayTlsConfiguration(const QByteArray& certificatePem, const QByteArray& keyPem,
                                                       QString* error)
{
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("the certificate file holds no PEM certificate");
        return std::nullopt;
    }
    const QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (key.isNull()) {
        *error = QStringLiteral("the key file holds no unencrypted PEM RSA private key");
        return std::nullopt;
    }
    // A copy of the default, so the settings below reach no other connection.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    return config;
}
