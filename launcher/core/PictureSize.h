#pragma once
// What a picture from a peer makes its decoder allocate, read from the bytes
// before anything is decoded. The size a format's header declares is not that
// size: a GIF is decoded onto its logical screen whatever its frames say, an
// icon's directory names a size its embedded picture need not have. So the
// picture door (PictureDoor.h) takes only the formats the launcher's peers
// send, each read here the way its decoder reads it, and refuses the others
// (BMP, icons and cursors, the PBM family, XBM, XPM, and what else a Qt
// plugin may read) without decoding them:
//
// | format | signature | pixels the decoder allocates |
// |---|---|---|
// | PNG | 89 'PNG' 0D 0A 1A 0A | width x height of the IHDR chunk, which must come first |
// | GIF | 'GIF87a' or 'GIF89a' | the canvas, the logical screen widened to every frame's extent, and once
// more the largest frame (the decoder's backing store) | | JPEG | FF D8 | width x height of the one frame
// header (SOFn); at most kMaxJpegScans scans |
// | BMP (the installation's only) | 'BM' | width x height of the information header (of one of the five
// sizes the decoder reads: 12, 40, 64, 108, 124 bytes) |
//
// BMP is read for the installation's own pictures only (the splash screens
// are BMP files): a peer never sends one, so Origin::Peer refuses it.
//
// Each reader walks the whole file by the format's own structure (PNG chunks,
// GIF blocks and sub-blocks, JPEG marker segments and entropy-coded data) and
// checks every length against the bytes that remain; a file that ends early
// keeps what was read (its decoder stops there too). Only the PNG chunks that
// shape the pixels (IHDR, PLTE, tRNS, gAMA, cHRM, sRGB, IDAT, IEND) reach the
// decoder: text and profile chunks are compressed and would be inflated
// beside the picture. Any thread; no state.

#include <QByteArray>
#include <QString>

class PictureSize {
public:
    enum class Format {
        None, // not one of the formats below
        Png,
        Gif,
        Jpeg,
        Bmp, // Origin::Installation only
    };
    // Whose picture it is: a peer's (the banner, the web views' pictures),
    // or one of the installation's files (the splash screen, the forms'
    // pictures, the skin's), which may also be a BMP.
    enum class Origin {
        Peer,
        Installation,
    };

    // The most scans a JPEG may have: a progressive picture has about ten,
    // and each scan is another pass over all of its blocks.
    static constexpr int kMaxJpegScans = 100;

    // What Read found.
    struct Result {
        bool ok = false; // a format below, read without a fault that stops its decoder
        Format format = Format::None;
        qint64 width = 0; // of what the decoder allocates (a GIF's canvas)
        qint64 height = 0;
        qint64 pixels = 0; // everything the decoder allocates, in pixels
        int frames = 0; // GIF frames, JPEG frame headers, 1 for a PNG
        int scans = 0; // JPEG scans
        QString problem; // why it is refused; empty when ok
        QByteArray bytes; // what the decoder is given (a PNG without its other chunks)
    };

    [[nodiscard]] static Result Read(const QByteArray& bytes, Origin origin = Origin::Peer);
    // Qt's name of `format` ("png", "gif", "jpeg", "bmp"); empty for None.
    [[nodiscard]] static const char* FormatName(Format format);
    // Whether `bytes` begin as a picture in a format some decoder reads (the
    // three above, BMP, icons and cursors, WebP), accepted or not.
    [[nodiscard]] static bool LooksLikePicture(const QByteArray& bytes);
};
