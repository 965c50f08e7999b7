// libFuzzer target for everything that reads bytes from outside: the station link
// (JSONMan::parse, JSON first then protocol buffers), the binary parser on its own, the
// downlink encoders fed with what was decoded, and the model converters over any JSON object.
// Build and run: see README.md next to this file.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>

#include "binary_parser.h"
#include "environment.h"
#include "json_duplicate_keys.h"
#include "json_man.h"
#include "publisher_views.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Keep the main log quiet: every rejected body would otherwise write two lines.
    const QString ini = QDir::temp().filePath(QStringLiteral("tarvex_codecs_fuzz.ini"));
    QFile f(ini);
    if (f.open(QIODevice::WriteOnly))
        f.write("[GENERAL_SETTINGS]\nLOG_FILE_PATH=/dev/null\nLOG_LEVEL=OFF\n");
    f.close();
    environment::init(ini, 1, 0);
    return 0;
}

namespace {

void encodeBack(const ultr_model& m, qint32 vantriVer, const QString& placeholder)
{
    dltr dl;
    dl.get_mutable_model() = m;
    dl.vantri_ver = vantriVer;
    dl.placeholder = placeholder;
    dl.phy = m.phy;
    dl.frequency = double(m.rssi) * 1e7;
    JSONMan::toJson(dl);
    binary_parser::Parser::fromDL(dl);
}

void convertModels(const QJsonObject& o)
{
    vantri_dev_model device = JSONMan::fromJson<vantri_dev_model>(o);
    JSONMan::fromJson(o, device);
    JSONMan::toJson(device);
    JSONMan::toJson(pub_device_model(device));

    bs_model station = JSONMan::fromJson<bs_model>(o);
    JSONMan::fromJson(o, station);
    JSONMan::toJson(station);
    JSONMan::toJson(pub_bs_model(station));

    JSONMan::toJson(JSONMan::fromJson<pub_client_dev_model>(o));

    const ultr_model ul = JSONMan::fromJson<ultr_model>(o);
    const QJsonValue placeholder = o.value(QLatin1String("placeholder"));
    encodeBack(ul, o.value(QLatin1String("vantri_ver")).toInt(), placeholder.toString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));

    JSONMan man(false);
    QObject::connect(&man, &JSONMan::ul_ready, [&man](ultr u) {
        dltr dl;
        dl.get_mutable_model() = u.get_model();
        man.send_dl(dl);
    });
    QObject::connect(&man, &JSONMan::bs_ready, [&man](bs_model b) {
        JSONMan::toJson(b);
        man.send_hb(b.bs_id);
    });
    man.parse(body);

    const binary_parser::Parser parser(body);
    if (parser.IsPayload()) {
        const ultr_model m = parser.GetPayload();
        encodeBack(m, qint32(m.crc_internal & 3), QString::number(qint32(m.crypto_iter)) + QStringLiteral(",TIME"));
    }
    if (parser.IsHeartBeat())
        JSONMan::toJson(parser.GetHeartBeat());

    // Parsed like every production call, so LeakSanitizer also proves the rewrite complete:
    // a repeated key it misses that makes Qt's parser leak is reported as a leak.
    const QJsonDocument doc = codec_json::parseJson(body);
    if (doc.isObject())
        convertModels(doc.object());
    return 0;
}
