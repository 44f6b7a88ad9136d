#pragma once
// Bytes of the loose files a raw-file list may write, made by hand from the
// formats' own descriptions for the tests of their doors: compiled
// translations (the .qm container Qt's reader reads), TrueType fonts of a
// few glyphs, pictures whose headers state a size (PNG, BMP, GIF) without
// the pixels, and the checks the doors' tests and fuzz targets share
// (LooseFileChecks.h).
//
//     const QByteArray qm = loose_bytes::Qm({{"Patcher", "UP", "<img src=x>"}});
//     const QByteArray font = loose_bytes::Font();           // passes the font door
//     const QByteArray big = loose_bytes::PngHeader(16000, 16000);

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

namespace loose_bytes {

// One message of a compiled translation: where a text stands (a null
// context: in every one), the text, its translation (a null text: none, as
// lrelease writes an unfinished one).
struct QmMessage {
    QmMessage(QByteArray inContext, QByteArray inSource, QString inTranslation, QByteArray inComment = {})
        : context(std::move(inContext)),
          source(std::move(inSource)),
          translation(std::move(inTranslation)),
          comment(std::move(inComment))
    {
    }
    QByteArray context;
    QByteArray source;
    QString translation;
    QByteArray comment;
};

// Qt's hash of a message's source and comment.
quint32 ElfHash(const QByteArray& text);

// What a compiled translation holds beside its messages.
struct QmExtras {
    QStringList dependencies; // the catalogues it names
    QByteArray numerusRules; // its plural rules' bytes
    bool contexts = false; // a contexts' table (Qt's quick miss)
};
// A compiled translation of `messages`, as lrelease writes one: the hash
// table sorted, then the messages (context, source, comment, translation).
QByteArray Qm(const QList<QmMessage>& messages, const QmExtras& extras = QmExtras());

// A TrueType font of two glyphs (".notdef" and a square for 'A' to 'Z') in
// the family "LooseTest": head, hhea, maxp, OS/2, hmtx, cmap, loca, glyf,
// name and post, plus a table `extraTag` of `extraLength` zero bytes when
// given.
QByteArray Font(const QByteArray& extraTag = QByteArray(), int extraLength = 0);

// A PNG whose header states `width` x `height` pixels (8-bit grey), with one
// IDAT of a few zero rows: what the picture door sizes without decoding.
QByteArray PngHeader(quint32 width, quint32 height);
// A BMP of 24 bits a pixel whose information header states `width` x
// `height`, with the pixel data of its first rows only.
QByteArray BmpHeader(qint32 width, qint32 height);
// A GIF of one 1 x 1 frame on a logical screen of `width` x `height`.
QByteArray GifScreen(quint16 width, quint16 height);

// `image` written by Qt's writer of `format` (progressive for a JPEG when
// asked; `quality` Qt's, -1 its default).
QByteArray Encoded(const QImage& image, const char* format, bool progressive = false, int quality = -1);
// A picture of random pixels (seeded: the same for the same size).
QImage Noise(int width, int height);

} // namespace loose_bytes
