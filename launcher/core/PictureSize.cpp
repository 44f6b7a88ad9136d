#include "core/PictureSize.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using Result = PictureSize::Result;

const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Reads big- and little-endian numbers at an offset the caller has checked.
quint32 Big32(const QByteArray& bytes, qint64 at)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
    return (quint32{p[0]} << 24) | (quint32{p[1]} << 16) | (quint32{p[2]} << 8) | quint32{p[3]};
}
quint32 Big16(const QByteArray& bytes, qint64 at)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
    return (quint32{p[0]} << 8) | quint32{p[1]};
}
quint32 Little16(const QByteArray& bytes, qint64 at)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + at);
    return quint32{p[0]} | (quint32{p[1]} << 8);
}
quint32 Little32(const QByteArray& bytes, qint64 at)
{
    return Little16(bytes, at) | (Little16(bytes, at + 2) << 16);
}
uchar Byte(const QByteArray& bytes, qint64 at)
{
    return static_cast<uchar>(bytes.at(static_cast<int>(at)));
}

QString SizeText(const char* text)
{
    return QCoreApplication::translate("QObject", text);
}

// A result of `format` whose decoder is given `bytes`, before anything is read.
Result Begun(PictureSize::Format format, const QByteArray& bytes)
{
    Result result;
    result.format = format;
    result.bytes = bytes;
    return result;
}

Result Refused(Result result, const char* why)
{
    result.ok = false;
    result.problem = SizeText(why);
    return result;
}

// --- PNG ----------------------------------------------------------------------

// The chunks that shape the pixels; every other one is left out.
bool KeptPngChunk(const QByteArray& type)
{
    static const char* const kept[] = {"IHDR", "PLTE", "tRNS", "gAMA", "cHRM", "sRGB", "IDAT", "IEND"};
    return std::any_of(std::begin(kept), std::end(kept), [&](const char* name) { return type == name; });
}

Result ReadPng(const QByteArray& bytes)
{
    Result result = Begun(PictureSize::Format::Png, kPngSignature);
    result.frames = 1;
    const qint64 size = bytes.size();
    qint64 at = kPngSignature.size();
    bool header = false;
    bool data = false;
    // Each chunk: its data's length (4), type (4), data, CRC (4).
    while (size - at >= 8) {
        const qint64 length = Big32(bytes, at);
        const QByteArray type = bytes.mid(static_cast<int>(at + 4), 4);
        if (length > 0x7FFFFFFF)
            return Refused(result, "The picture is damaged");
        const qint64 whole = 12 + length;
        if (!header) {
            if (type != "IHDR" || length != 13 || size - at < whole)
                return Refused(result, "The picture is damaged");
            result.width = Big32(bytes, at + 8);
            result.height = Big32(bytes, at + 12);
            if (result.width == 0 || result.height == 0 || result.width > 0x7FFFFFFF ||
                result.height > 0x7FFFFFFF)
                return Refused(result, "The picture is damaged");
            header = true;
        }
        // A chunk cut short ends the file where its decoder ends it.
        const qint64 present = std::min(whole, size - at);
        if (KeptPngChunk(type))
            result.bytes += bytes.mid(static_cast<int>(at), static_cast<int>(present));
        data = data || type == "IDAT";
        at += present;
        if (type == "IEND")
            break;
    }
    if (!header || !data)
        return Refused(result, "The picture is damaged");
    result.pixels = result.width * result.height;
    result.ok = true;
    return result;
}

// --- GIF ----------------------------------------------------------------------

// Passes over a run of sub-blocks (a length byte, that many bytes; a 0 length
// ends it) from `at`; false when the file ends first.
bool SkipSubBlocks(const QByteArray& bytes, qint64& at)
{
    const qint64 size = bytes.size();
    while (at < size) {
        const qint64 length = Byte(bytes, at);
        ++at;
        if (length == 0)
            return true;
        at += length;
    }
    return false;
}

Result ReadGif(const QByteArray& bytes)
{
    Result result = Begun(PictureSize::Format::Gif, bytes);
    const qint64 size = bytes.size();
    if (size < 13)
        return Refused(result, "The picture is damaged");
    // The logical screen: the decoder's canvas, whatever the frames say.
    qint64 canvasWidth = Little16(bytes, 6);
    qint64 canvasHeight = Little16(bytes, 8);
    const uchar screenFlags = Byte(bytes, 10);
    qint64 at = 13;
    if (screenFlags & 0x80)
        at += 3 * (qint64{2} << (screenFlags & 7));
    qint64 largestFrame = 0;
    while (at < size) {
        const uchar block = Byte(bytes, at);
        if (block == 0x3B) // the trailer
            break;
        if (block == 0x21) { // an extension: its label, then sub-blocks
            at += 2;
            if (!SkipSubBlocks(bytes, at))
                break;
            continue;
        }
        if (block != 0x2C) // the decoder stops here too
            break;
        if (size - at < 10) {
            at = size;
            break;
        }
        // A frame: where it lies and its size, then its colours and data.
        const qint64 left = Little16(bytes, at + 1);
        const qint64 top = Little16(bytes, at + 3);
        const qint64 width = Little16(bytes, at + 5);
        const qint64 height = Little16(bytes, at + 7);
        const uchar frameFlags = Byte(bytes, at + 9);
        ++result.frames;
        canvasWidth = std::max(canvasWidth, left + width);
        canvasHeight = std::max(canvasHeight, top + height);
        largestFrame = std::max(largestFrame, width * height);
        at += 10;
        if (frameFlags & 0x80)
            at += 3 * (qint64{2} << (frameFlags & 7));
        ++at; // the LZW code size
        if (!SkipSubBlocks(bytes, at))
            break;
    }
    if (result.frames == 0)
        return Refused(result, "The picture is damaged");
    result.width = canvasWidth;
    result.height = canvasHeight;
    result.pixels = canvasWidth * canvasHeight + largestFrame;
    result.ok = true;
    return result;
}

// --- JPEG ---------------------------------------------------------------------

bool IsFrameHeader(uchar marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// From `at` inside entropy-coded data to the next marker's FF: every FF there
// is followed by 00 (a stuffed byte) or a restart marker.
qint64 SkipEntropyCodedData(const QByteArray& bytes, qint64 at)
{
    const qint64 size = bytes.size();
    const char* data = bytes.constData();
    while (at < size) {
        const void* found = std::memchr(data + at, 0xFF, static_cast<size_t>(size - at));
        if (found == nullptr)
            return size;
        at = static_cast<const char*>(found) - data;
        if (at + 1 >= size)
            return size;
        const uchar next = Byte(bytes, at + 1);
        if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7) && next != 0xFF)
            return at;
        at += next == 0xFF ? 1 : 2;
    }
    return size;
}

Result ReadJpeg(const QByteArray& bytes)
{
    Result result = Begun(PictureSize::Format::Jpeg, bytes);
    const qint64 size = bytes.size();
    qint64 at = 2;
    while (at < size) {
        // The decoder passes over anything up to the next marker's FF.
        const void* next = std::memchr(bytes.constData() + at, 0xFF, static_cast<size_t>(size - at));
        if (next == nullptr)
            break;
        at = static_cast<const char*>(next) - bytes.constData();
        while (at < size && Byte(bytes, at) == 0xFF)
            ++at; // fill bytes
        if (at >= size)
            break;
        const uchar marker = Byte(bytes, at);
        ++at;
        if (marker == 0xD9) // the end of the picture
            break;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length
        if (marker == 0xD8 || marker == 0x00)
            return Refused(result, "The picture is damaged");
        if (size - at < 2)
            break;
        const qint64 length = Big16(bytes, at);
        if (length < 2)
            return Refused(result, "The picture is damaged");
        if (IsFrameHeader(marker)) {
            if (++result.frames > 1)
                return Refused(result, "The picture is damaged");
            if (length < 8 || size - at < 7)
                return Refused(result, "The picture is damaged");
            result.height = Big16(bytes, at + 3);
            result.width = Big16(bytes, at + 5);
            if (result.width == 0 || result.height == 0)
                return Refused(result, "The picture is damaged");
        }
        at += length;
        if (marker == 0xDA) {
            if (++result.scans > PictureSize::kMaxJpegScans)
                return Refused(result, "The picture has too many scans");
            at = SkipEntropyCodedData(bytes, at);
        }
    }
    if (result.frames == 0)
        return Refused(result, "The picture is damaged");
    result.pixels = result.width * result.height;
    result.ok = true;
    return result;
}

// --- BMP ----------------------------------------------------------------------

// The file header (14 bytes), then the information header, whose first word
// is its own size: that tells which of the kinds the decoder reads it is. The
// oldest (12 bytes) holds 16-bit sizes, the others signed 32-bit ones (a
// negative height is a picture stored top down); the decoder allocates the
// width times the height, whatever the pixel data that follows.
Result ReadBmp(const QByteArray& bytes)
{
    Result result = Begun(PictureSize::Format::Bmp, bytes);
    result.frames = 1;
    const qint64 size = bytes.size();
    if (size < 14 + 4)
        return Refused(result, "The picture is damaged");
    const quint32 header = Little32(bytes, 14);
    if (header == 12) {
        if (size < 14 + 12)
            return Refused(result, "The picture is damaged");
        result.width = Little16(bytes, 18);
        result.height = Little16(bytes, 20);
    } else if (header == 40 || header == 64 || header == 108 || header == 124) {
        if (size < 14 + header)
            return Refused(result, "The picture is damaged");
        result.width = std::abs(qint64{static_cast<qint32>(Little32(bytes, 18))});
        result.height = std::abs(qint64{static_cast<qint32>(Little32(bytes, 22))});
    } else {
        return Refused(result, "The picture is damaged");
    }
    if (result.width == 0 || result.height == 0)
        return Refused(result, "The picture is damaged");
    result.pixels = result.width * result.height;
    result.ok = true;
    return result;
}

} // namespace

PictureSize::Result PictureSize::Read(const QByteArray& bytes, Origin origin)
{
    if (bytes.startsWith(kPngSignature))
        return ReadPng(bytes);
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return ReadGif(bytes);
    if (bytes.startsWith("\xFF\xD8")) // its decoder passes over anything up to the next marker
        return ReadJpeg(bytes);
    if (origin == Origin::Installation && bytes.startsWith("BM"))
        return ReadBmp(bytes);
    Result result;
    result.problem = LooksLikePicture(bytes) ? SizeText("The picture is in a format that is not shown")
                                             : SizeText("The data is no picture");
    return result;
}

const char* PictureSize::FormatName(Format format)
{
    switch (format) {
    case Format::Png: return "png";
    case Format::Gif: return "gif";
    case Format::Jpeg: return "jpeg";
    case Format::Bmp: return "bmp";
    case Format::None: break;
    }
    return "";
}

bool PictureSize::LooksLikePicture(const QByteArray& bytes)
{
    static const QByteArray starts[] = {
        kPngSignature, QByteArrayLiteral("GIF8"), QByteArrayLiteral("\xFF\xD8"), QByteArrayLiteral("BM"),
        QByteArray("\0\0\1\0", 4), // an icon
        QByteArray("\0\0\2\0", 4), // a cursor
    };
    if (std::any_of(std::begin(starts), std::end(starts),
            [&](const QByteArray& start) { return bytes.startsWith(start); }))
        return true;
    return bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP";
}
