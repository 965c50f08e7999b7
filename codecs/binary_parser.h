#pragma once
// The protocol-buffer side of the station link: parses a received body as a ComplexMessage
// (package binary_struct) and turns it into the same records as the JSON decoders, and
// encodes a downlink as a bare Ack. The parser never throws; a body it cannot read leaves
// an error text and is neither payload nor heartbeat.
#include <QByteArray>
#include <memory>
#include <string>

#include "bs_model.h"
#include "dltr.h"
#include "ultr_model.h"

namespace binary_parser {

// The server reads the binary form; told to every station in the heartbeat answer.
bool IsSupportPB();

class Parser {
public:
    explicit Parser(const QByteArray& body);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Empty when the body parsed.
    std::string GetError() const;
    // type MsgPl and the oneof holds a payload.
    bool IsPayload() const;
    // type MsgHb and the oneof holds a heartbeat.
    bool IsHeartBeat() const;
    // The uplink record (binary_mark set); a default record when this is no payload message.
    ultr_model GetPayload() const;
    // The station record; a default record when this is no heartbeat message.
    bs_model GetHeartBeat() const;

    // The downlink as a serialized Ack; a null array if serialization fails.
    static QByteArray fromDL(const dltr& dl);

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace binary_parser
