// A library for the host's test: each entry appends what it received to the
// file named by RUNDLL32_TEST_RECORD ("W:" + UTF-16 units in hex, or "A:" +
// the bytes) and returns 0 when the line is "fail", else 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Record(const std::string& text)
{
    const char* path = std::getenv("RUNDLL32_TEST_RECORD");
    if (!path)
        return;
    if (FILE* f = std::fopen(path, "ab")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) int EchoW(void*, void*, const char16_t* line, int show)
{
    std::string text = "W" + std::to_string(show) + ":";
    bool fail = true;
    const char16_t* word = u"fail";
    size_t i = 0;
    for (; line[i]; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x ", static_cast<unsigned>(line[i]));
        text += hex;
        if (i >= 4 || line[i] != word[i])
            fail = false;
    }
    Record(text);
    return fail && i == 4 ? 0 : 1;
}

extern "C" __attribute__((visibility("default"))) int Echo(void*, void*, const char* line, int)
{
    Record(std::string("A:") + line);
    return 1;
}

extern "C" __attribute__((visibility("default"))) int NarrowOnly(void*, void*, const char* line, int show)
{
    Record("A" + std::to_string(show) + ":" + line);
    return std::strcmp(line, "fail") == 0 ? 0 : 1;
}
