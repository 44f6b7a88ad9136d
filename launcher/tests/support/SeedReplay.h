#pragma once
// The replay of a fuzz target's seed corpus in a test (docs/fuzzing.md):
// every seed of a folder, every cut of each and seeded byte changes of each,
// each handed to `check` in a block of exactly its size (a read past it
// shows up under AddressSanitizer). The first input `check` says broke ends
// the replay as a failure naming the seed and the input's bytes.
//
//     EXPECT_GT(ReplaySeeds(folder, {}, [](const QString&, const QByteArray& bytes) {
//         return loose_checks::CheckSkin(bytes);
//     }), 5000);

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>

struct SeedReplay {
    int mutations = 300; // byte changes of each seed (one to three bytes each)
    quint32 seed = 103; // of the changes
    int largestCut = 4096; // seeds larger than this are not cut
    bool skipLarger = false; // nor replayed at all
};

// How many inputs were handed to `check`.
int ReplaySeeds(const QString& folder, const SeedReplay& how,
    const std::function<std::string(const QString& name, const QByteArray& bytes)>& check);
