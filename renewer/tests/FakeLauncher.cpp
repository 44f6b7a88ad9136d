// A stand-in for the launcher that the self-patcher restarts. It writes what
// it was started with to the file named by FAKE_LAUNCHER_RECORD, one
// "key=value" line each, ending with "end", and makes the file appear whole
// (written beside it, then renamed). With FAKE_LAUNCHER_STAY=1 it then stays
// alive until a signal ends it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* record = std::getenv("FAKE_LAUNCHER_RECORD");
    if (record) {
        std::string text;
        text += "pid=" + std::to_string(getpid()) + "\n";
        text += "sid=" + std::to_string(getsid(0)) + "\n";
        const char* result = std::getenv("RENEWER_RESULT");
        const char* filename = std::getenv("RENEWER_FILENAME");
        text += std::string("RENEWER_RESULT=") + (result ? result : "(unset)") + "\n";
        text += std::string("RENEWER_FILENAME=") + (filename ? filename : "(unset)") + "\n";
        for (int i = 0; i < argc; ++i)
            text += "arg=" + std::string(argv[i]) + "\n";
        text += "end\n";
        const std::string partial = std::string(record) + ".partial";
        if (FILE* f = std::fopen(partial.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            std::rename(partial.c_str(), record);
        }
    }
    const char* stay = std::getenv("FAKE_LAUNCHER_STAY");
    if (stay && std::string(stay) == "1") {
        for (;;)
            pause();
    }
    return 0;
}
