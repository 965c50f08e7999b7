// A file read a piece at a time that holds no descriptor between its pieces: the pieces are
// the file's bytes in order, a piece that found no descriptor free says so and can be read
// again from where it stood, and one that finds the file changed or replaced reads nothing.
#include "piece_file.h"

#include <QTemporaryFile>
#include <gtest/gtest.h>

#include "no_descriptor_free.h"

#include <cstdio>
#include <functional>

using tarvex::http::PieceFile;

namespace {

QByteArray patterned(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((quint32(i) * 2654435761u) >> 24);
    return bytes;
}

} // namespace

TEST(PieceFile, ReadsTheFileInPiecesAndHoldsNoDescriptorBetweenThem)
{
    const QByteArray content = patterned(300000);
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(content);
    file.flush();

    struct Row {
        const char* name;
        qint64 piece;
    } rows[] = {{"pieces of 64 KiB", 64 * 1024}, {"odd pieces", 7777}, {"one piece", 1 << 20}};
    for (const Row& row : rows) {
        PieceFile body(file.fileName(), file.handle());
        EXPECT_EQ(body.size(), content.size()) << row.name;
        QByteArray read;
        while (read.size() < content.size()) {
            const QByteArray piece = body.read(row.piece);
            ASSERT_FALSE(piece.isEmpty()) << row.name << " at " << read.size();
            read += piece;
        }
        EXPECT_EQ(read, content) << row.name;
        EXPECT_TRUE(body.read(row.piece).isEmpty()) << row.name; // at its end
    }
}

TEST(PieceFile, APieceThatFoundNoDescriptorIsReadAgainFromWhereItStood)
{
    const QByteArray content = patterned(200000);
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(content);
    file.flush();

    PieceFile body(file.fileName(), file.handle());
    EXPECT_EQ(body.read(1000), content.left(1000));
    {
        testenv::NoDescriptorFree none;
        EXPECT_TRUE(body.read(1000).isEmpty());
        EXPECT_TRUE(body.lackedDescriptor());
    }
    EXPECT_EQ(body.pos(), 1000);
    EXPECT_EQ(body.read(1000), content.mid(1000, 1000));
    EXPECT_FALSE(body.lackedDescriptor());

    EXPECT_FALSE(body.lackedDescriptor());
}

TEST(PieceFile, AFileChangedOrReplacedWhileItIsSentReadsNothingMore)
{
    const QByteArray content = patterned(200000);
    struct Row {
        const char* name;
        std::function<void(QTemporaryFile&)> change;
    };
    const Row rows[] = {
        {"cut short", [](QTemporaryFile& f) { ASSERT_TRUE(f.resize(1000)); }},
        {"grown", [](QTemporaryFile& f) { ASSERT_TRUE(f.resize(300000)); }},
        {"replaced by another file",
         [&](QTemporaryFile& f) {
             QFile other(f.fileName() + QStringLiteral(".new"));
             ASSERT_TRUE(other.open(QIODevice::WriteOnly));
             other.write(content);
             other.close();
             ASSERT_EQ(::rename(qPrintable(other.fileName()), qPrintable(f.fileName())), 0);
         }},
        {"removed", [](QTemporaryFile& f) { ASSERT_TRUE(QFile::remove(f.fileName())); }},
    };
    for (const Row& row : rows) {
        QTemporaryFile file;
        ASSERT_TRUE(file.open());
        file.write(content);
        file.flush();
        PieceFile body(file.fileName(), file.handle());
        EXPECT_EQ(body.read(1000), content.left(1000)) << row.name;
        row.change(file);
        EXPECT_TRUE(body.read(1000).isEmpty()) << row.name;
        EXPECT_FALSE(body.lackedDescriptor()) << row.name; // not for want of a descriptor: the reply is cut
    }
}
