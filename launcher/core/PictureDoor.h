#pragma once
// The launcher's one picture decoder: every picture from a peer that the
// launcher shows (the banner, and every picture the news, alert and agreement
// views show, which the views' network access hands over instead of letting
// the web engine decode it) is decoded here, and no launcher source decodes a
// picture anywhere else (a test scans the sources for that).
//
// What it bounds:
// - Pixels: the pixels the decoder will allocate, read from the bytes
//   (PictureSize.h) before anything is decoded, at most `maxPixels`. Formats
//   other than PNG, GIF and JPEG are refused undecoded.
// - Time: the decoder reads its bytes through a device that ends (as a file
//   cut short) once kDecodeDeadlineMs have passed or the decode is no longer
//   wanted, and a picture whose decode was cut so is refused; a JPEG of more
//   than PictureSize::kMaxJpegScans scans is refused before it is decoded.
// - The window: DecodeLater decodes on a thread of the door's own (one at a
//   time, so what decodes at once is one picture) and hands the result to
//   the GUI thread, so a slow decode never holds the event loop.
// - The wait: a DecodeLater's deadline runs from when it was asked for, so
//   the time it waits behind other pictures counts; one whose time ran out
//   in the queue is refused unread. A caller waits at most about
//   kDecodeDeadlineMs, however many pictures were asked for before.
// - A shared budget (PixelBudget): pictures that share one (the pictures
//   of one page) each take the pixels they state from it before they are
//   decoded, and one that does not fit is refused undecoded; a refused
//   picture gives its pixels back.
//
// A refused picture comes back as a null image with `problem` saying why
// (and its size for one refused for its pixels). Decode: any thread.
// DecodeLater and its results: GUI thread.

#include "core/PictureSize.h"

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QObject;

class PictureDoor {
public:
    // The longest a decode may take.
    static constexpr int kDecodeDeadlineMs = 10000;

    // Pixels several decodes share; any thread.
    class PixelBudget {
    public:
        explicit PixelBudget(qint64 pixels) : m_left(pixels) { }
        // Takes `pixels` when that many are left (true), else nothing.
        [[nodiscard]] bool Take(qint64 pixels);
        void Give(qint64 pixels) { m_left += pixels; }
        qint64 Left() const { return m_left.load(); }

    private:
        std::atomic<qint64> m_left;
    };

    struct Decoded {
        QImage image; // null when refused
        QString problem; // why it was refused; empty with an image
        bool tooManyPixels = false; // refused for `pixels`
        qint64 width = 0; // what the decoder would allocate (PictureSize)
        qint64 height = 0;
        qint64 pixels = 0;
        QByteArray png; // the image written as PNG, when asked for
    };
    enum class Output {
        Image,
        ImageAndPng, // the image also written as PNG (what a web view is given)
    };

    // Decodes `bytes` here and now under the bounds above. `cancelled`, when
    // given and set, ends the decode as the deadline does. A picture of the
    // installation (`origin`) may also be a BMP. `deadlineMs`, when given,
    // is a shorter deadline (a decode on the GUI thread).
    [[nodiscard]] static Decoded Decode(const QByteArray& bytes, qint64 maxPixels,
        Output output = Output::Image, const std::atomic<bool>* cancelled = nullptr,
        PictureSize::Origin origin = PictureSize::Origin::Peer, int deadlineMs = 0);

    // What a DecodeLater caller holds: setting it drops the decode (its
    // result never arrives).
    using Ticket = std::shared_ptr<std::atomic<bool>>;
    // Decodes `bytes` on the door's thread and calls `done` with the result
    // on the GUI thread, unless `receiver` has been destroyed or the ticket
    // set by then (its destruction also ends a decode still under way).
    static Ticket DecodeLater(const QByteArray& bytes, qint64 maxPixels, Output output, QObject* receiver,
        std::function<void(const Decoded&)> done);
    // As above, the picture's pixels taken from `budget` (and kept there
    // when it is shown).
    static Ticket DecodeLater(const QByteArray& bytes, std::shared_ptr<PixelBudget> budget, Output output,
        QObject* receiver, std::function<void(const Decoded&)> done);

    // For tests: the deadline of the decodes started from then on (0 restores
    // kDecodeDeadlineMs).
    static void SetDeadlineForTests(int ms);
};
