/*
 * Estimates a row's bytes by adding its struct size to the blocks its members own. Each row
 * overload names its members one by one, so a text, list or map added to a model must be added to
 * its sum here too.
 */
#include "row_memory.h"

namespace row_memory {

qint64 of(const QString& s)
{
    // Two bytes a character and one more for the terminator: capacity 10 gives 24 + 16 + 22 = 62.
    return s.capacity() == 0 ? 0 : kArrayHeader + kBlock + 2 * qint64(s.capacity() + 1);
}

qint64 of(const QByteArray& b)
{
    return b.capacity() == 0 ? 0 : kArrayHeader + kBlock + qint64(b.capacity()) + 1;
}

qint64 of(const vantri_dev_model& d)
{
    qint64 bytes = qint64(sizeof d) + of(d.manufacturer) + of(d.protocol) + of(d.multiport_protocol) + of(d.hw_type)
        + of(d.changes) + of(d.prot_model.ul_bitrates) + of(d.prot_model.dl_bitrates) + nodes_of(d.bs_data)
        + of(d.apikeys) + nodes_of(d.client_roles);
    // nodes_of() counted each key's handle inside the node; the text behind it is added here.
    for (auto it = d.client_roles.cbegin(); it != d.client_roles.cend(); ++it)
        bytes += of(it.key());
    return bytes;
}

qint64 of(const bs_model& s)
{
    qint64 bytes = qint64(sizeof s) + of(s.rev_list) + of(s.hw_rev) + of(s.ul_bitrates) + of(s.dl_bitrates)
        + of(s.ul_base_freqs) + of(s.dl_base_freqs) + of(s.ul_bands) + of(s.dl_bands) + of(s.stats)
        + of(s.sim_number) + of(s.bs_type) + of(s.mode) + of(s.timezone) + of(s.address) + of(s.comment)
        + of(s.apikeys) + nodes_of(s.clients);
    for (auto it = s.clients.cbegin(); it != s.clients.cend(); ++it)
        bytes += of(it.key());
    return bytes;
}

qint64 of(const dlapp_model& d)
{
    return qint64(sizeof d) + of(d.payload) + of(d.protocol);
}

qint64 of(const ultr_model& m)
{
    return qint64(sizeof m) + of(m.payload) + of(m.comment);
}

} // namespace row_memory
