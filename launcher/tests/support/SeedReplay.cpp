/*
 * Hands `check` every seed file of the folder, each seed's shorter prefixes and seeded random byte
 * changes. The replay stops at the first input `check` reports as broken.
 */
#include "SeedReplay.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include <gtest/gtest.h>

int ReplaySeeds(const QString& folder, const SeedReplay& how,
    const std::function<std::string(const QString& name, const QByteArray& bytes)>& check)
{
    // One generator, seeded from how.seed and shared by all files, makes the changes. Runs repeat
    // for the same folder contents.
    QRandomGenerator random(how.seed);
    int inputs = 0;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        QFile file(QDir(folder).filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray seed = file.readAll();
        const bool large = seed.size() > how.largestCut;
        if (large && how.skipLarger)
            continue;
        QList<QByteArray> variants{seed};
        // Prefixes of length 0 up to size-1: a 100-byte seed gives 100 cuts, an empty seed none.
        for (int cut = 0; !large && cut < seed.size(); ++cut)
            variants << seed.left(cut);
        for (int i = 0; i < how.mutations && !seed.isEmpty(); ++i) {
            QByteArray mutated = seed;
            // Each change writes 1 to 3 random positions (bounded's 4 is exclusive), and may hit
            // the same one twice.
            for (int k = random.bounded(1, 4); k > 0; --k)
                mutated[random.bounded(mutated.size())] = static_cast<char>(random.bounded(256));
            variants << mutated;
        }
        for (const QByteArray& variant : variants) {
            ++inputs;
            const QByteArray exact(variant.constData(), variant.size());
            if (const std::string broke = check(name, exact); !broke.empty()) {
                ADD_FAILURE() << name.toStdString() << ": " << broke << "\n" << exact.toHex().toStdString();
                return inputs;
            }
        }
    }
    return inputs;
}
