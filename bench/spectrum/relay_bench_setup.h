#pragma once
// What both spectrum relay benchmarks set up before they measure: the broker URL from the
// environment, quiet settings with their log in a folder of the run's own, and a throwaway
// TLS certificate for the relay.
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QtGlobal>

struct relay_bench_setup {
    QTemporaryDir dir;
    QUrl amqp_url;    // TARVEX_BENCH_AMQP_URL
    QString cert_pem; // a self-signed certificate for localhost, valid one day
    QString key_pem;
};

// Fills `setup` and installs the settings; false (with a line on stderr) when the broker URL
// is not set. Debug messages are dropped from stderr from now on.
bool prepareRelayBench(relay_bench_setup& setup);
