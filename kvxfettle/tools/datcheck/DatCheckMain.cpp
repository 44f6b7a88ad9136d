// datcheck FILE...: checks the structure of dat files (DatCheck.h) and prints
// what is wrong, then every ordinary record that more than one of the given
// files of one archive (x.dat, x_aux_<n>.datx) holds. Exit status 0 when
// every file is clean and no record is held twice, 1 otherwise, 2 for a usage
// error.
//
// Options: --allow-leaks (bytes of the data area may belong to nothing),
// --allow-journal (a pending journal marker is not reported).

#include "DatCheck.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    kvxcheck::DatCheckOptions options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--allow-leaks") == 0)
            options.requireFullCoverage = false;
        else if (std::strcmp(argv[i], "--allow-journal") == 0)
            options.allowPendingJournal = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "datcheck: unknown option %s\n", argv[i]);
            return 2;
        } else
            files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: datcheck [--allow-leaks] [--allow-journal] FILE...\n");
        return 2;
    }
    const kvxcheck::DatFilesResult checked = kvxcheck::CheckDatFiles(files, options);
    int status = 0;
    for (const auto& [file, result] : checked.files) {
        if (result.Clean()) {
            std::printf("%s: clean (%zu records)\n", file.c_str(), result.tree.entries.size());
            continue;
        }
        status = 1;
        std::printf("%s: %zu problem(s)\n", file.c_str(), result.problems.size());
        for (const std::string& text : result.problems)
            std::printf("  %s\n", text.c_str());
    }
    // Records held by more than one file of an archive given whole or in part.
    for (const kvxcheck::SharedRecord& record : checked.shared) {
        status = 1;
        std::printf("%s\n", record.Text().c_str());
    }
    return status;
}
