// "device" over rows that cannot fit in a reply: refused with "Reply too large" before the
// reply is built (from the number of rows, before anything is cleared, or from their written
// size), in every answer form that lists; a page the handler's own filters narrow is judged
// by what it lists; normal rows, and stored rows longer than any entry bound, are listed
// when they fit.
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include "as_listed.h"
#include "device_command_fixture.h"
#include "device_read_api_handler.h"
#include "environment.h"
#include "pooled_connection.h"
#include "reply_refusals.h"
#include "reply_room.h"
#include "reply_size_limit.h"
#include "row_memory.h"
#include "vantri_dev.h"
#include "vantri_man_door.h"

using namespace devicecmd;

namespace {

constexpr qint64 kRoom = reply_size::kEnvelopeBytes;

// 23 MiB of 0x01: about 145 MB once written, above the broker's 128 MiB.
const QString& poison()
{
    static const QString text(23 * 1024 * 1024, QChar(0x01));
    return text;
}

std::list<vantri_dev_model> fourDevices()
{
    std::list<vantri_dev_model> out;
    for (quint32 id : {10u, 11u, 12u, 13u})
        out.push_back(device(id));
    out.back().hw_type = QStringLiteral("wa-old");  // 13 has invalid parameters
    out.back().vantri_ver = 3;
    return out;
}

// A room of `bytes` for a reply, that keeps the most it was asked to hold.
class RecordingRoom : public reply_room {
public:
    explicit RecordingRoom(qint64 bytes) : bytes_(bytes) {}
    qint64 left() const override { return bytes_; }
    bool hold(qint64 bytes) override
    {
        if (bytes > bytes_)
            return false;
        most = std::max(most, bytes);
        return true;
    }
    QString why_no_room() const override { return QStringLiteral("No room now"); }
    qint64 most = 0;

private:
    const qint64 bytes_;
};

} // namespace

class DeviceListReplyBounds : public DeviceCommandTest {
protected:
    QString list(const QString& data, list_reply::bound bound = reply_size::kBrokerMaxMessageBytes)
    {
        return run([&] {
            DeviceReadApiHandler h(std::make_shared<pooled_connection>(), makeEngineApi(engine), shard,
                                   environment::instance()->get_logger(), bound);
            return testcmd::run_as_listed(h, command("device", data));
        });
    }
};

TEST_F(DeviceListReplyBounds, MoreRowsThanCanFitAreRefusedFromTheirNumber)
{
    start(fourDevices());
    struct Case {
        const char* name;
        qint64 max_bytes;  // room for one to three rows of the form, not four
        const char* all;
        const char* limited;
    } cases[] = {
        {"device objects", kRoom + 1500, R"({"api_key":"adm-key","limit":0})", R"({"api_key":"adm-key","limit":%1})"},
        {"negative limit: no limit", kRoom + 1500, R"({"api_key":"adm-key","limit":-1})",
         R"({"api_key":"adm-key","limit":%1})"},
        {"ids", kRoom + 36, R"({"api_key":"adm-key","list":"true"})", R"({"api_key":"adm-key","list":"true","limit":%1})"},
    };
    for (const Case& c : cases) {
        const QString all = list(QString::fromLatin1(c.all), c.max_bytes);
        const int most = refusedPast(all, c.max_bytes);
        ASSERT_GE(most, 1) << c.name << ": " << all.left(300).toStdString();
        ASSERT_LT(most, 4) << c.name;
        // As many rows as the refusal names are read, and judged by their written size.
        const QString fewer = list(QString::fromLatin1(c.limited).arg(most), c.max_bytes);
        EXPECT_EQ(refusedPast(fewer, c.max_bytes), -1) << c.name << ": " << fewer.left(300).toStdString();
        EXPECT_EQ(list(QString::fromLatin1(c.all), 0), list(QString::fromLatin1(c.all))) << c.name << ": 0 bounds nothing";
    }

    // A page the handler narrows is judged by what it lists: one invalid device of four.
    EXPECT_EQ(list(R"({"api_key":"adm-key","list":"true","find_invalid":1})", kRoom + 36),
              QString(R"({"modems":1,"x_ids":[13]})"));

    // Refused from the number of rows: nothing of the page has been cleared.
    const qint64 max = kRoom + 1500;
    EXPECT_GE(refusedPast(list(R"({"api_key":"adm-key","clear":1})", max), max), 1);
    settle();
    for (quint32 id : {10u, 11u, 12u, 13u})
        EXPECT_FALSE(engineDevice(id)->model().bs_data_clear_pending) << id;
    EXPECT_TRUE(newLogLines().filter("clear bs data").isEmpty());
}

TEST_F(DeviceListReplyBounds, FewLongRowsAreRefusedFromTheirWrittenSize)
{
    std::list<vantri_dev_model> devices = fourDevices();
    vantri_dev_model longType = device(14);
    longType.hw_type = QString(3000, QChar(0x01));  // 18 kB written
    longType.protocol = QStringLiteral("gas");
    longType.ul_base_freq = 0;  // invalid parameters
    devices.push_back(longType);
    start(devices);

    const qint64 max = kRoom + 10000;
    struct Case {
        const char* name;
        const char* data;
        bool fits;
    } cases[] = {
        {"the long device", R"({"api_key":"adm-key","dev_ids":[14]})", false},
        {"the long device among others", R"({"api_key":"adm-key"})", false},
        {"the long device among a filtered page", R"({"api_key":"adm-key","find_invalid":1})", false},
        {"the hardware types", R"({"api_key":"adm-key","types":"true"})", false},
        {"the protocols", R"({"api_key":"adm-key","protocols":"true"})", true},
        {"its id", R"({"api_key":"adm-key","dev_ids":[14],"list":"true"})", true},
        {"the count", R"({"api_key":"adm-key","total":"true"})", true},
        {"the other devices", R"({"api_key":"adm-key","dev_ids":[10,11,12,13]})", true},
    };
    for (const Case& c : cases) {
        const QString reply = list(QString::fromLatin1(c.data), max);
        if (c.fits)
            EXPECT_FALSE(reply.startsWith("error:")) << c.name << ": " << reply.left(300).toStdString();
        else
            EXPECT_TRUE(refusedForSize(reply, max)) << c.name << ": " << reply.left(300).toStdString();
    }

    // Within the broker's maximum the long stored type is listed as it is stored.
    const QJsonArray served = QJsonDocument::fromJson(list(R"({"api_key":"adm-key","dev_ids":[14]})").toUtf8()).array();
    ASSERT_EQ(served.size(), 1);
    EXPECT_EQ(served.at(0).toObject()["hw_type"].toString(), longType.hw_type);
}

TEST_F(DeviceListReplyBounds, APoisonedHardwareTypeNoLongerSilencesTheAdministratorsList)
{
    std::list<vantri_dev_model> devices = fourDevices();
    vantri_dev_model poisoned = device(14);
    poisoned.hw_type = poison();
    devices.push_back(poisoned);
    start(devices);

    const qint64 broker = reply_size::kBrokerMaxMessageBytes;
    EXPECT_TRUE(refusedForSize(list(R"({"api_key":"adm-key"})"), broker));
    EXPECT_TRUE(refusedForSize(list(R"({"api_key":"adm-key","types":"true"})"), broker));
    EXPECT_EQ(list(R"({"api_key":"adm-key","list":"true"})"), QString(R"({"modems":5,"x_ids":[10,11,12,13,14]})"));
    EXPECT_EQ(QJsonDocument::fromJson(list(R"({"api_key":"adm-key","dev_ids":[10,11]})").toUtf8()).array().size(), 2)
        << "the other devices are still listed";
}

TEST_F(DeviceListReplyBounds, TheRowsReadCountInTheReplysRoomUntilTheyAreWritten)
{
    // Forty devices heard by forty stations each: their ids are a few bytes each, the rows read
    // for them a few kilobytes.
    std::list<vantri_dev_model> devices;
    for (quint32 id = 100; id < 140; ++id) {
        vantri_dev_model d = device(id);
        for (quint32 station = 1; station <= 40; ++station) {
            vantri_dev_model::bs_state heard;
            heard.bs_id = station;
            d.bs_data.insert(station, heard);
        }
        devices.push_back(d);
    }
    start(devices);
    const qint64 rows = row_memory::of(devices);
    ASSERT_GT(rows, reply_room::kAlwaysFits);
    const char* forms[] = {R"({"api_key":"adm-key","list":"true"})", R"({"api_key":"adm-key"})"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        auto ample = std::make_shared<RecordingRoom>(qint64(1) << 40);
        const QString reply = list(QString::fromLatin1(form), list_reply::bound(0, ample));
        ASSERT_FALSE(reply.startsWith("error:")) << reply.left(300).toStdString();
        EXPECT_GE(ample->most, rows) << "the rows read held their room";
        // Room for the reply's text, not for the rows read beside it: no room for the reply.
        const qint64 text = reply.toUtf8().size() + reply_size::kEnvelopeBytes;
        if (text < rows) {
            auto tight = std::make_shared<RecordingRoom>(text + 1024);
            EXPECT_EQ(list(QString::fromLatin1(form), list_reply::bound(0, tight)), QStringLiteral("error: No room now"));
        }
    }
}

TEST_F(DeviceListReplyBounds, AnHttpReplyIsBoundedLikeABrokerOne)
{
    start(fourDevices());
    EXPECT_EQ(DeviceReadApiHandler::create(command_services{})->replyLimit(), reply_size::kHttpMaxReplyBytes);
}
