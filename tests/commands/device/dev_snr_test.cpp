// "devsnr": stored uplinks and copies of the last day, per client scope.
#include "as_listed.h"
#include "dev_snr_api_handler.h"
#include "device_command_fixture.h"
#include "pooled_connection.h"

using namespace devicecmd;

namespace {

// Builds a row heard ago_s seconds before kNow. Payload and iterator both come from the age, so an
// age of 60 gives payload 60 and iterator 28. Rows of different ages therefore carry different
// payloads, while an uplink and its copy stored with one age look like the same message.
ultr_model stored(quint32 modem, qint64 ago_s, vantri_phy_channel_t phy, float snr, float rssi,
                  EntryType type = EntryType::UL_Uniq)
{
    ultr_model m;
    m.modem_id = modem;
    m.station_id = 7;
    m.iterator = quint32(ago_s % 32);
    m.payload = QByteArray::number(ago_s);
    m.time_detected = QDateTime::fromMSecsSinceEpoch(kNow - ago_s * 1000);
    m.time_saved = m.time_detected;
    m.phy = phy;
    m.snr = snr;
    m.rssi = rssi;
    m.type = type;
    return m;
}

} // namespace

class DevSnr : public DeviceCommandTest {
protected:
    QString signal(const QString& data)
    {
        // Each call builds a new handler with its own connection inside the function given to run,
        // so one query leaves no handler state for the next.
        return run([&] {
            DevSNRApiHandler h(std::make_shared<pooled_connection>());
            return testcmd::run_as_listed(h, command("devsnr", data));
        });
    }
};

TEST_F(DevSnr, SummaryPerScope)
{
    start({device(10), device(11), device(12)});
    // Asked before the first storeUplink, so the empty object is the answer for devices that exist
    // but have no rows.
    EXPECT_EQ(signal(R"({"api_key":"adm-key"})"), QString("{}")) << "nothing heard";

    storeUplink(stored(10, 60, UL_DBPSK_50_PROT_D, 10, -120));
    // 3200 bit/s is 64 times 50 bit/s, which adds 10*log10(64) = 18.06 to the SNR: 2 becomes
    // 20.06.
    storeUplink(stored(11, 120, UL_DBPSK_3200_PROT_D, 2, -100));
    storeUplink(stored(11, 120, UL_DBPSK_3200_PROT_D, 2, -100, EntryType::UL_Copy));
    storeUplink(stored(12, 180, UL_DBPSK_50_PROT_D, -6, -110));           // negative SNR stays signed
    storeUplink(stored(12, 240, static_cast<vantri_phy_channel_t>(7), 4, -90));  // no bit rate: no gain
    // 90000 s is 25 hours. Counted, its SNR of 30 would lift device 10's average from 10 to 20.
    storeUplink(stored(10, 90000, UL_DBPSK_50_PROT_D, 30, -50));          // older than a day
    storeUplink(stored(10, 300, UL_DBPSK_50_PROT_D, 30, -50, EntryType::ULAPP));  // not an uplink

    struct Row {
        const char* name;
        QString data;
        QString reply;
    } rows[] = {
        {"one uplink at 50 bit/s", R"({"api_key":"user-a","dev_ids":[10]})",
         R"({"aver_nsnr":10,"aver_rssi":-120,"total":1})"},
        {"a uplink and its copy count twice", R"({"api_key":"user-a","dev_ids":[11]})",
         R"({"aver_nsnr":20.061800003051758,"aver_rssi":-100,"total":2})"},
        {"negative SNR and unknown phy", R"({"api_key":"user-b"})", R"({"aver_nsnr":-1,"aver_rssi":-100,"total":2})"},
        {"another client's device is not counted", R"({"api_key":"user-a","dev_ids":[12]})", "{}"},
        {"ids as text", R"({"api_key":"adm-key","dev_ids":["12"]})", R"({"aver_nsnr":-1,"aver_rssi":-100,"total":2})"},
        {"one id in place of the list", R"({"api_key":"user-a","dev_ids":10})",
         R"({"aver_nsnr":10,"aver_rssi":-120,"total":1})"},
        {"ids neither an array nor an id are refused", R"({"api_key":"user-a","dev_ids":{"id":10}})",
         "error: \"dev_ids\" must be a whole number from -2147483648 to 4294967295 or an array of them"},
        {"a single \"dev_id\" is no field: every device", R"({"api_key":"user-a","dev_id":[10]})",
         R"({"aver_nsnr":16.707866668701172,"aver_rssi":-106.66666412353516,"total":3})"},
        {"unknown key", R"({"api_key":"nobody"})", "error: no api key(s) in db nobody"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(signal(r.data), r.reply) << r.name;

    // Seven rows are stored; the old one and the ULAPP one drop out, which leaves five across both
    // users' devices.
    const QString all = signal(R"({"api_key":"adm-key"})");
    EXPECT_TRUE(all.endsWith(R"("total":5})")) << all.toStdString();
}
