#pragma once
// One downlink packet ready for a base station: how, when and where to send it, and the
// packet itself as an ultr_model.
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include "phy.h"
#include "ultr_model.h"

class dltr {
public:
    const ultr_model& get_model() const { return model_; }
    ultr_model& get_mutable_model() { return model_; }

    float power = 0.0f;               // transmit power, dBm (JSON "signal_strength")
    double frequency = 0.0;           // Hz
    QDateTime time_outdate;           // the station must not send after this
    vantri_phy_channel_t phy = DL_PSK_200;
    qint32 vantri_ver = 0;            // device revision; decides the placeholder handling
    QString placeholder;              // "<byte offset>,<marker>", e.g. the time ("TIME")
    qint32 priority = 0;              // sending priority / repeat count for the station

private:
    ultr_model model_;
};

Q_DECLARE_METATYPE(dltr)
