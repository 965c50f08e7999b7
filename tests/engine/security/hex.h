#pragma once
// Hex fixtures for the security tests: published vectors are written as hex strings.
#include <QByteArray>
#include <cstdint>
#include <string>
#include <vector>

namespace sectest {

inline std::vector<uint8_t> hex(const char* text)
{
    const QByteArray b = QByteArray::fromHex(QByteArray(text));
    return std::vector<uint8_t>(b.begin(), b.end());
}

inline std::string toHex(const uint8_t* p, size_t n)
{
    return QByteArray(reinterpret_cast<const char*>(p), int(n)).toHex().toStdString();
}

inline std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }

} // namespace sectest
