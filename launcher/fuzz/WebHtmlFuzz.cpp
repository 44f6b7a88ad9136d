// libFuzzer target: the web content door (forms/WebContentHtml) over
// arbitrary markup, the bytes read as UTF-8 and as UTF-16. What it writes
// must hold every promise (tests/support/WebHtmlCheck.h), within a budget
// small enough that the fuzzer reaches its edges, and written again it must
// stay the same (the door reads its own markup as the engine does).

#include "WebHtmlCheck.h"
#include "forms/WebContentHtml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Check(const QString& html)
{
    WebContentHtml::Budget budget;
    const QString written = WebContentHtml::Fragment(html, budget);
    if (!ReadWebHtml(written).problem.empty())
        std::abort();
    // Within a budget of a few elements and characters, every bound is met.
    WebContentHtml::Budget small;
    small.elements = 5;
    small.textCost = 40;
    const QString cut = WebContentHtml::Fragment(html, small);
    const WebHtmlReading reading = ReadWebHtml(cut);
    if (!reading.problem.empty() || reading.elements > 5 || small.elements < 0 || small.textCost < 0)
        std::abort();
    if (!budget.exhausted) {
        WebContentHtml::Budget again;
        if (WebContentHtml::Fragment(written, again) != written)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    Check(QString::fromUtf8(bytes));
    Check(QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2));
    WebContentHtml::Budget budget;
    (void)WebContentHtml::Document(QString::fromUtf8(bytes), budget);
    return 0;
}
