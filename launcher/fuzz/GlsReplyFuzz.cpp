// libFuzzer entry: arbitrary bytes as a game-services reply (see
// docs/fuzzing.md): the body check, the parse and the login and ticket
// refresh reading must never crash and must keep the rules the harness
// checks; a broken rule aborts, so the fuzzer keeps the input.

#include "GlsReplyHarness.h"
#include "core/Config.h"

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A good login records the account in the player settings: keep them,
    // and the configuration's folder, in a folder of their own.
    static QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home.path() + QStringLiteral("/Documents")).toUtf8());
    static Config config(home.path());
    Config::SetValue(QStringLiteral("GameName"), QStringLiteral("NIMRA"), false);
    Config::SetValue(QStringLiteral("DataCenter.GameName"), QStringLiteral("NIMRA"), false);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const GlsReplyOutcome outcome =
        FeedGlsReply(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    if (!outcome.violations.isEmpty()) {
        std::fprintf(stderr, "%s\n", outcome.violations.join(QStringLiteral(" | ")).toUtf8().constData());
        std::abort();
    }
    return 0;
}
