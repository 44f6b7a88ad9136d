#pragma once
// The longest time the event loop went without running a 10 ms timer, from
// the meter's making on: how long the window stood still (GUI tests).
//
//     StallMeter stalls;
//     ShowThePage();
//     EXPECT_LT(stalls.LongestMs(), 3000);

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class StallMeter {
public:
    StallMeter()
    {
        QObject::connect(
            &m_timer, &QTimer::timeout, [this] { m_longest = qMax(m_longest, m_clock.restart()); });
        m_clock.start();
        m_timer.start(10);
    }
    // The longest stall so far, the one under way included.
    qint64 LongestMs() { return qMax(m_longest, m_clock.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};
