// datdump [--all] FILE...: prints a readable listing of each dat file
// (DatDump.h). Without --all at most 1000 entries and free extents are
// listed. Exit status 0, or 1 when a file cannot be read, 2 for a usage error.

#include "DatDump.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    kvxdump::DumpOptions options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all") == 0)
            options.maxListed = std::numeric_limits<size_t>::max();
        else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "datdump: unknown option %s\n", argv[i]);
            return 2;
        } else
            files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: datdump [--all] FILE...\n");
        return 2;
    }
    int status = 0;
    for (const std::string& file : files) {
        std::string text;
        if (!kvxdump::DumpDatFile(file, text, options))
            status = 1;
        if (files.size() > 1)
            std::printf("== %s\n", file.c_str());
        std::fputs(text.c_str(), stdout);
    }
    return status;
}
