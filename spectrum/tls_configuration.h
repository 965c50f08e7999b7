#pragma once
// The relay's TLS settings from the PEM contents of its certificate file and private-key file:
// TLS 1.2 or later, clients not asked for certificates. The first certificate of the file is
// the relay's own; any further ones (intermediates) are sent along as its chain.
#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <optional>

// nullopt, with `error` saying which part is unusable, when the certificate file holds no PEM
// certificate or the key file no unencrypted PEM RSA private key.
std::optional<QSslConfiguration> relayTlsConfiguration(const QByteArray& certificatePem, const QByteArray& keyPem,
                                                       QString* error);
