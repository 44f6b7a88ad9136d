#pragma once
// The account password handed to the launcher from outside: "-password" on
// the command line, or CORVANE_PASSWORD in the environment (how a restarted
// launcher receives it). main captures both once, at start-up, and wipes them
// from the process, so neither ps nor /proc/<pid>/environ shows them for the
// rest of the run and no child process inherits them.

#include <QString>

class LaunchCredentials {
public:
    // The environment variable that carries the password to a restarted launcher.
    static constexpr const char* kPasswordVariable = "CORVANE_PASSWORD";

    // Takes the value after the first "-password" and blanks the bytes of
    // every value after "-password" in argv; a value that is the hand-over
    // word (platform::kHandedOverSecret) is the value handed over beside the
    // command line in its place (platform::TakeHandedSecrets, as the
    // self-patcher passes it on), so no password stands on the command line
    // of a launcher it restarts; then takes CORVANE_PASSWORD,
    // overwrites its bytes and unsets it. Call after QApplication has parsed
    // argv (QCoreApplication::arguments() then shows the values blank).
    static void Capture(int argc, char** argv);

    // The captured values; null when absent.
    static QString CommandLinePassword();
    static QString EnvironmentPassword();

    // Reads CORVANE_PASSWORD, overwrites the bytes the environment holds and
    // unsets it. Returns a null string when it is not set.
    static QString TakeEnvironmentPassword();
};
