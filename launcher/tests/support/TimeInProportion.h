#pragma once
// Whether a reader takes time in proportion to its input: `read` is run on
// the small input, then on the large one (four times it), and the large may
// take at most eight times as long (or a moment), so that a quadratic reader
// fails on a loaded machine as well.
//
//     ExpectTimeInProportion([&] { Read(small); }, [&] { Read(large); }, "256 KiB; 1 MiB");

#include <QElapsedTimer>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace testsupport {

inline void ExpectTimeInProportion(
    const std::function<void()>& readSmall, const std::function<void()>& readLarge, const std::string& sizes)
{
    QElapsedTimer clock;
    clock.start();
    readSmall();
    const qint64 smallMs = qMax<qint64>(clock.elapsed(), 10);
    clock.restart();
    readLarge();
    const qint64 largeMs = clock.elapsed();
    EXPECT_LT(largeMs, qMax<qint64>(8 * smallMs, 250))
        << sizes << " (small, large): " << smallMs << " ms; " << largeMs << " ms";
}

} // namespace testsupport
