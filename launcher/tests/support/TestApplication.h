#pragma once
// One QApplication for a whole test program (offscreen), made on first use.
// Tests that run LauncherMain make their own and must not call this.

#include <functional>

class QApplication;

QApplication& TestApplication();

// The result RunInEventLoop gives when `work` did not end the loop.
inline constexpr int kLoopNotEnded = 42;

// Runs `work` inside the test application's event loop and returns the
// loop's result: the code `work` ended it with (QCoreApplication::exit), or
// kLoopNotEnded when it did not ask the loop to end.
int RunInEventLoop(const std::function<void()>& work);
