#pragma once
// One QApplication for a whole test program (offscreen), made on first use.
// Tests that run LauncherMain make their own and must not call this.

#include <QStringList>

#include <functional>

class QApplication;

QApplication& TestApplication();

// Makes QCoreApplication::arguments() of the test application the program
// name followed by `arguments` (at most 30), as if it had been started so.
void SetTestArguments(const QStringList& arguments);

// The result RunInEventLoop gives when `work` did not end the loop.
inline constexpr int kLoopNotEnded = 42;

// Runs `work` inside the test application's event loop and returns the
// loop's result: the code `work` ended it with (QCoreApplication::exit), or
// kLoopNotEnded when it did not ask the loop to end.
int RunInEventLoop(const std::function<void()>& work);

// The result the form below gives when its deadline passed first.
inline constexpr int kLoopDeadlinePassed = 43;

// Runs `work` inside the test application's event loop, then keeps the loop
// running until `until` holds (asked after every few milliseconds of events)
// or `deadlineMs` passed. Returns the code the loop was ended with when
// something ended it first (QCoreApplication::exit), else kLoopNotEnded once
// `until` held, or kLoopDeadlinePassed. Events already posted when `until`
// first holds are still delivered before the loop ends.
int RunInEventLoop(const std::function<void()>& work, const std::function<bool()>& until, int deadlineMs);
