// Decode rate of station uplinks into ultr records, one core: JSON bodies and protocol-buffer
// bodies through JSONMan::parse (the road from the broker consumer to the engine), and the
// two decoders on their own. Goal: 100,000 JSON and 200,000 protobuf uplinks per second.
#include <QByteArray>
#include <QJsonDocument>
#include <benchmark/benchmark.h>

#include "binary_parser.h"
#include "complex_message.pb.h"
#include "json_man.h"

namespace {

QByteArray jsonUplink()
{
    return QByteArray(R"({"msg_type":"msg_vantri_d","bs_id":4001,"modem_id":11259375,"phy":21,"flags":229,)"
                      R"("payload":"0102030405060708","freq_channel":868800,"crc_internal":4660,)"
                      R"("signal_rssi":-118.25,"signal_snr":14.5,"time_detected":1700000000.25})");
}

QByteArray protobufUplink()
{
    binary_struct::ComplexMessage msg;
    msg.set_type(binary_struct::MsgPl);
    binary_struct::Payload* p = msg.mutable_payload();
    p->set_msg_type("msg_vantri_d");
    p->set_bs_id(4001);
    p->set_modem_id(11259375);
    p->set_phy(21);
    p->set_flags(229);
    p->set_payload("0102030405060708");
    p->set_freq_channel(868800);
    p->set_crc_internal(4660);
    p->set_signal_rssi(-118);
    p->set_signal_snr(14);
    p->set_time_detected(1700000000.25);
    const std::string bytes = msg.SerializeAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

void throughTheLink(benchmark::State& state, const QByteArray& body)
{
    JSONMan man(false);
    qint64 decoded = 0;
    QObject::connect(&man, &JSONMan::ul_ready, [&decoded](const ultr& u) {
        decoded += u.get_model().modem_id != 0;
    });
    for (auto _ : state)
        man.parse(body);
    if (decoded != qint64(state.iterations()))
        state.SkipWithError("not every body became an uplink");
    state.SetItemsProcessed(state.iterations());
}

void BM_JsonUplinkThroughJSONMan(benchmark::State& state) { throughTheLink(state, jsonUplink()); }
void BM_ProtobufUplinkThroughJSONMan(benchmark::State& state) { throughTheLink(state, protobufUplink()); }

void BM_JsonUplinkDecoderOnly(benchmark::State& state)
{
    const QByteArray body = jsonUplink();
    for (auto _ : state) {
        const QJsonObject o = QJsonDocument::fromJson(body).object();
        benchmark::DoNotOptimize(ultr(JSONMan::fromJson<ultr_model>(o)));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ProtobufUplinkDecoderOnly(benchmark::State& state)
{
    const QByteArray body = protobufUplink();
    for (auto _ : state) {
        const binary_parser::Parser parser(body);
        benchmark::DoNotOptimize(ultr(parser.GetPayload()));
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_JsonUplinkThroughJSONMan);
BENCHMARK(BM_ProtobufUplinkThroughJSONMan);
BENCHMARK(BM_JsonUplinkDecoderOnly);
BENCHMARK(BM_ProtobufUplinkDecoderOnly);

BENCHMARK_MAIN();
