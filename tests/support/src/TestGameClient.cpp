// A stand-in for the game client, for tests that start it: it writes what it
// was started with (its argument list without argv[0], its working folder
// and its whole environment) as one JSON object
//   {"arguments": [...], "working_folder": "...", "environment": {"NAME": "value", ...}}
// into the file that ELD_TEST_GAME_CLIENT_RECORD names, else into
// "game-client-record.json" beside its own executable, and exits 0. The file
// is written under a temporary name and renamed, so a reader never sees half
// a record. With ELD_TEST_GAME_CLIENT_STAY set it then stays until SIGTERM,
// at most 60 s (tests that look for the running client). Exit 1 when the
// record cannot be written.

#include "testsupport/JsonValue.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

using testsupport::JsonValue;

std::string OwnFolder()
{
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0)
        return ".";
    std::string self(path, static_cast<size_t>(size));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

std::string WorkingFolder()
{
    char path[4096];
    return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    std::string json = "{\"arguments\": [";
    for (int i = 1; i < argc; ++i)
        json += (i > 1 ? ", " : "") + JsonValue::Quote(argv[i]);
    json += "], \"working_folder\": " + JsonValue::Quote(WorkingFolder()) + ", \"environment\": {";
    bool first = true;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr)
            continue;
        json += (first ? "" : ", ") +
            JsonValue::Quote(std::string(*entry, static_cast<size_t>(equals - *entry))) + ": " +
            JsonValue::Quote(equals + 1);
        first = false;
    }
    json += "}}\n";

    const char* named = std::getenv("ELD_TEST_GAME_CLIENT_RECORD");
    const std::string record =
        named != nullptr && *named != '\0' ? std::string(named) : OwnFolder() + "/game-client-record.json";
    const std::string partial = record + ".partial";
    FILE* file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr)
        return 1;
    const bool written = std::fwrite(json.data(), 1, json.size(), file) == json.size();
    if (std::fclose(file) != 0 || !written || std::rename(partial.c_str(), record.c_str()) != 0)
        return 1;

    if (std::getenv("ELD_TEST_GAME_CLIENT_STAY") != nullptr) {
        // SIGTERM's default action ends the process; the bound keeps a
        // forgotten client from outliving its test for long.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}
