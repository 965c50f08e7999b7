// Decode rate of station uplinks into ultr records, one core: JSON bodies and protocol-buffer
// bodies through JSONMan::parse (the road from the broker consumer to the engine), and the
// two decoders on their own. Goal: 100,000 JSON and 200,000 protobuf uplinks per second.
#include <QByteArray>
#include <QJsonDocument>
#include <benchmark/benchmark.h>

#include "binary_parser.h"
#include "complex_message.pb.h"
#include "json_duplicate_keys.h"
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

// The repeated-key pass in front of Qt's parser, on the usual body (no repeat): the scan that
// only finds a repeat, the scan that also notes what to leave out, and Qt's own parse as the
// anchor (the pass must stay a small fraction of it).
void BM_JsonRepeatCheckOnly(benchmark::State& state)
{
    const QByteArray body = jsonUplink();
    for (auto _ : state)
        benchmark::DoNotOptimize(codec_json::hasDuplicateObjectKeys(body));
    state.SetItemsProcessed(state.iterations());
}

void BM_JsonLastValueOfRepeatedKeys(benchmark::State& state)
{
    const QByteArray body = jsonUplink();
    for (auto _ : state)
        benchmark::DoNotOptimize(codec_json::lastValueOfRepeatedKeys(body));
    state.SetItemsProcessed(state.iterations());
}

void BM_JsonQtParseOnly(benchmark::State& state)
{
    const QByteArray body = jsonUplink();
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(body));
    state.SetItemsProcessed(state.iterations());
}

// A body whose station repeats keys: the members left out, then Qt's parse.
void BM_JsonParseWithRepeatedKeys(benchmark::State& state)
{
    QByteArray body = jsonUplink();
    body.insert(1, R"("payload":"00","signal_snr":1.0,"bs_id":1,)");
    for (auto _ : state)
        benchmark::DoNotOptimize(codec_json::parseJson(body));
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
BENCHMARK(BM_JsonRepeatCheckOnly);
BENCHMARK(BM_JsonLastValueOfRepeatedKeys);
BENCHMARK(BM_JsonQtParseOnly);
BENCHMARK(BM_JsonParseWithRepeatedKeys);

BENCHMARK_MAIN();
