#pragma once
// The stored form of one radio device (a row of "radiomodems") and its conversions: phy
// names, the JSON phy lists, the per-station entries in "bs_data" and the hexadecimal key.
// A conversion never repairs data: unknown phy names read as 0, JSON that does not parse
// gives an empty map or keeps a list's default, a short key reads as "no key".
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <list>
#include <optional>
#include <tuple>

#include "vantri_dev_model.h"

namespace device_row {

// Columns of the device select: batch_id, vantri_ver, dl_strength, ul_messages_per_ack,
// ul_base_freq, dl_mode, dl_phy, dl_messages_per_ack, dl_base_freq, key, id, hw_type,
// protocol, dl_num_of_retries, tx_antenna, rx_antenna, bs_data, ul_bitrates, dl_bitrates,
// crypto_iter_ul, crypto_iter_dl, latitude, longitude, geo_prec, freq_plan, ul_lasttime,
// ul_phy.
using row_t = std::tuple<std::optional<int>, std::optional<int>, std::optional<int>, std::optional<int>,
                         std::optional<int>, std::optional<int>, std::optional<QString>, std::optional<int>,
                         std::optional<int>, std::optional<QByteArray>, std::optional<int>, std::optional<QString>,
                         std::optional<QString>, std::optional<int>, std::optional<int>, std::optional<int>,
                         std::optional<QString>, std::optional<QString>, std::optional<QString>, std::optional<int>,
                         std::optional<int>, std::optional<double>, std::optional<double>, std::optional<double>,
                         std::optional<int>, std::optional<qint64>, std::optional<QString>>;

// Name stored for a phy; "UNKNOWN" for a phy without a packet name (50 included).
QString phy_name(vantri_phy_channel_t phy);
// The same name in UTF-8, made once.
const QByteArray& phy_name_utf8(vantri_phy_channel_t phy);
// Phy of a stored name; 0 for a name outside the table, 50 for "UL_CARRIER".
vantri_phy_channel_t phy_of_name(const QString& name);

// A phy list as the indented JSON array of its numbers (UTF-8 text).
QByteArray phys_text(const QList<vantri_phy_channel_t>& phys);
// Replaces `phys` with the stored array when it has at least one element; an element that
// is not an integer reads as 0.
void read_phys(const QString& text, QList<vantri_phy_channel_t>& phys);

// The per-station map as one array of ten numbers per station, ascending by station (UTF-8
// text).
QByteArray bs_data_text(const QMap<quint32, vantri_dev_model::bs_state>& stations);
QMap<quint32, vantri_dev_model::bs_state> read_bs_data(const QString& text);

// The key column: the uppercase hexadecimal text of the 32 key bytes; empty without a key.
QByteArray key_blob(const vantri_dev_model& device);
// Sets the key, or the no-key flag when the stored value decodes to fewer than 8 bytes.
void read_key(const std::optional<QByteArray>& stored, vantri_dev_model& device);

// The text last made from a value, made again only for another value: the devices of one
// batch mostly share their phy lists, hardware type and protocol.
template <class Value>
class last_text {
public:
    template <class Make>
    const QByteArray& of(const Value& value, Make make)
    {
        if (!made_ || !(value == value_)) {
            value_ = value;
            text_ = make(value);
            made_ = true;
        }
        return text_;
    }

private:
    Value value_{};
    QByteArray text_;
    bool made_ = false;
};

// One row into a model. Throws std::bad_optional_access when a required column is absent.
// An absent position reads as 0.0: the columns may hold NULL, and a device without a
// position must not keep the whole network from loading.
vantri_dev_model to_model(const row_t& row);

} // namespace device_row
