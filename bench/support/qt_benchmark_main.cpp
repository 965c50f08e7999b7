// The benchmarks that start broker clients, timers or queued signals need Qt's application
// object for the whole run; they share this entry point instead of Google Benchmark's own.
#include <QCoreApplication>
#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
