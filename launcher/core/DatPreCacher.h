#pragma once
// The pre-caching of the game's data archives before login, on a thread of
// its own: Range and Progress report how far it got (queued to the GUI
// thread), QThread's finished() its end. The pre-cache phase makes one with
// no parent and deletes it with the phase.
//
// STAND-IN until the pre-caching pass is built: the thread reads nothing and
// ends at once. The memory test is real; the player settings use it as the
// default of the pre-cache option.

#include <QThread>

class DatPreCacher : public QThread {
    Q_OBJECT
public:
    explicit DatPreCacher(QObject* parent = nullptr) : QThread(parent) { }
    ~DatPreCacher() override { wait(); }

    // True when the machine has at least 2 GiB (2^31 bytes) of physical
    // memory; logs the amount in gigabytes at debug level.
    static bool HasEnoughMemory();

signals:
    void Range(int minimum, int maximum);
    void Progress(int value);

protected:
    void run() override { }
};
