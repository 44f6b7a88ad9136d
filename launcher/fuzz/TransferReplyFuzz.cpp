// libFuzzer entry: arbitrary bytes as the reply of each transfer request
// (see docs/fuzzing.md): the body check and the four readers must never
// crash and must keep the rules the harness checks; a broken rule aborts, so
// the fuzzer keeps the input.

#include "TransferReplyHarness.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TransferReplyOutcome outcome =
        FeedTransferReply(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    if (!outcome.violations.isEmpty()) {
        std::fprintf(stderr, "%s\n", outcome.violations.join(QStringLiteral(" | ")).toUtf8().constData());
        std::abort();
    }
    return 0;
}
