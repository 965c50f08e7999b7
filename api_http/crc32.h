#pragma once
// The standard CRC-32 (reflected polynomial 0xEDB88320, register starting at 0xFFFFFFFF,
// complemented at the end) by table, usable at compile time: the HTTP routes name their
// declared query parameters by the CRC-32 of the name, and a key sent by a client is matched
// by computing its CRC once, in one pass over its bytes.
#include <QByteArray>
#include <array>
#include <cstdint>
#include <string_view>

namespace tarvex::http {

namespace crc32_detail {

constexpr std::array<std::uint32_t, 256> make_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}

inline constexpr std::array<std::uint32_t, 256> kTable = make_table();

} // namespace crc32_detail

// The register after `bytes`, before the final complement (0xFFFFFFFF for no bytes).
constexpr std::uint32_t crc32_register(std::string_view bytes)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes)
        c = (c >> 8) ^ crc32_detail::kTable[(c ^ static_cast<unsigned char>(ch)) & 0xFFu];
    return c;
}

constexpr std::uint32_t crc32(std::string_view bytes)
{
    return ~crc32_register(bytes);
}

inline std::uint32_t crc32Bytes(const QByteArray& bytes)
{
    return crc32(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

static_assert(crc32("api_key") == 0xC912ED9Du, "standard CRC-32");
static_assert(crc32("123456789") == 0xCBF43926u, "standard CRC-32 check value");

} // namespace tarvex::http
