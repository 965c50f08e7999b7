#pragma once
// A radio device as the tests see it: it enciphers uplinks and deciphers downlinks the way
// the firmware does, built directly on the primitives (which are checked against published
// vectors) and the shared firmware constants, with no code of the server's packet checks.
// Chain positions are computed from the root every time, so the simulator can be asked for
// any iterator without keeping state.
#include "crc.h"
#include "firmware_constants.h"
#include "magma.h"
#include "xtea.h"

#include "dltr.h"
#include "ultr_model.h"

#include <QByteArray>
#include <array>
#include <cstring>

namespace sectest {

class DeviceSim {
public:
    using Key = std::array<uint8_t, 32>;

    DeviceSim(uint32_t modemId, const Key& key) : modemId_(modemId), key_(key)
    {
        Magma_Init(&master_, key_.data());
    }

    // A MIC-format (generation 2) uplink at the 20-bit crypto iterator `iter`. Only the
    // low 8 bits of the iterator travel. The code covers the header byte and the first 8
    // payload bytes as the server rebuilds them (zero after a short payload).
    ultr_model micUplink(uint32_t iter, uint8_t header, const QByteArray& plain) const
    {
        const uint32_t position = (iter >> 8) & 0xFFF;
        const magma_ctx chain = chainAt(vantri_fw::kMicDiversifier, position);
        magma_ctx ctr = mesh(chain, vantri_fw::kCipherDiversifier);
        magma_ctx mic = mesh(chain, vantri_fw::kMicDiversifier);

        QByteArray w(1 + plain.size() < 9 ? 9 : 1 + plain.size(), '\0');
        w[0] = char(header);
        std::memcpy(w.data() + 1, plain.constData(), size_t(plain.size()));
        Magma_CTR(&ctr, bytes(w), &iter, bytes(w), 9);

        QByteArray sent(9, '\0');
        std::memcpy(sent.data(), w.constData(), size_t(qMin(9, 1 + plain.size())));
        Magma_MIC(&mic, bytes(sent), 9);

        ultr_model u;
        u.generation = 2;
        u.modem_id = modemId_;
        u.crypto_flags = uint8_t(w[0]);
        u.crypto_iter = iter & 0xFF;
        u.crypto_mic = le32(mic.work) & 0xFFFFFF;
        u.payload = w.mid(1, plain.size());
        return u;
    }

    // Generation 1 of a revision-5 device: counter mode under the key itself, IV 0, over
    // the first 8 bytes, with the CRC-8 of the plain payload.
    ultr_model gen1Uplink(const QByteArray& plain) const
    {
        ultr_model u;
        u.generation = 1;
        u.modem_id = modemId_;
        u.crc_internal = CRC8(reinterpret_cast<const uint8_t*>(plain.constData()), uint8_t(plain.size()));
        u.payload = plain;
        magma_ctx m = master_;
        const uint32_t iv = 0;
        Magma_CTR(&m, bytes(u.payload), &iv, bytes(u.payload), size_t(qMin(8, plain.size())));
        return u;
    }

    // Revisions up to 4: the first 8 bytes enciphered with key half 1, then half 2, and the
    // CRC-8 of the plain payload (generation 0 carries none, but the packet is the same).
    ultr_model xteaUplink(uint32_t generation, const QByteArray& plain) const
    {
        ultr_model u;
        u.generation = generation;
        u.modem_id = modemId_;
        u.crc_internal = CRC8(reinterpret_cast<const uint8_t*>(plain.constData()), uint8_t(plain.size()));
        u.payload = plain;
        xtea_encipher_bytes(bytes(u.payload), key_.data());
        xtea_encipher_bytes(bytes(u.payload), key_.data() + 16);
        return u;
    }

    // Verifies and deciphers a downlink of a revision-5 device. False when the integrity
    // code does not match the downlink chain at the packet's iterator.
    bool acceptMagmaDownlink(const ultr_model& p, uint8_t& header, QByteArray& plain) const
    {
        const uint32_t iter = p.crypto_iter;
        const magma_ctx chain = chainAt(vantri_fw::kCipherDiversifier, (iter >> 8) & 0xFFF);
        magma_ctx ctr = mesh(chain, vantri_fw::kCipherDiversifier);
        magma_ctx mic = mesh(chain, vantri_fw::kMicDiversifier);

        QByteArray w(9, '\0');
        w[0] = char(p.crypto_flags);
        std::memcpy(w.data() + 1, p.payload.constData(), size_t(qMin(8, p.payload.size())));
        Magma_MIC(&mic, bytes(w), 9);
        if (le32(mic.work) != p.crypto_mic)
            return false;
        Magma_CTR(&ctr, bytes(w), &iter, bytes(w), 9);
        header = uint8_t(w[0]);
        plain = w.mid(1, p.payload.size());
        return true;
    }

    // Deciphers a downlink of revisions 2 to 4 (the keystream is its own inverse).
    QByteArray xteaStreamDownlink(const ultr_model& p) const
    {
        uint8_t k[8] = {0, 0, 0, 0, uint8_t(p.iterator & 0x1F), uint8_t(modemId_ >> 16), uint8_t(modemId_ >> 8),
                        uint8_t(modemId_)};
        QByteArray out = p.payload;
        for (int i = 0; i < out.size(); ++i) {
            if (i % 8 == 0) {
                xtea_encipher_bytes(k, key_.data());
                xtea_encipher_bytes(k, key_.data() + 16);
            }
            out[i] = char(uint8_t(out[i]) ^ k[i % 8]);
        }
        return out;
    }

private:
    static uint8_t* bytes(QByteArray& b) { return reinterpret_cast<uint8_t*>(b.data()); }
    static uint32_t le32(const uint8_t* p)
    {
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }
    static magma_ctx mesh(magma_ctx from, uint8_t d)
    {
        magma_ctx out;
        Magma_KEY_mesh(&from, &out, d);
        return out;
    }
    // Chain position `position` of the chain rooted at mesh(master, rootDiversifier).
    magma_ctx chainAt(uint8_t rootDiversifier, uint32_t position) const
    {
        magma_ctx c = mesh(master_, rootDiversifier);
        for (uint32_t i = 0; i < position; ++i)
            c = mesh(c, vantri_fw::kStepDiversifier);
        return c;
    }

    uint32_t modemId_;
    Key key_;
    magma_ctx master_;
};

} // namespace sectest
