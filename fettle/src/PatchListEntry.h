#pragma once
// PatchListEntry: one file of the patch server's patch list, and the
// containers the client keeps entries in.
//
// Wire form (one codec, Serialize), in this order: name (wide), targetDigest
// (wide), size (u32), downloadDigest (wide), folder (wide), forwardDigest
// (wide), keyText (narrow), knownFile, applyLast, onlyIfPresent (bools),
// downloadSize (u32). A reader always reads all eleven fields and sets
// version to 1. A writer writes at the entry's version:
//   - applyLast only from version 7, onlyIfPresent only from version 9,
//     downloadSize only when the version is not 0;
//   - below version 5 an entry with knownFile records E_FAIL;
//   - below version 6 a keyText of "NOKEY" is written empty;
//   - at version 0 an entry whose downloadSize is below its size is written
//     with an empty keyText.
//
// Names are paths relative to the installation with '\' or '/'; they come
// from the network and are checked (IsSafeRelativePath and the folder
// checks of the product check) before any of them reaches the file system.

#include "corelib/CArchive.h"
#include "corelib/CoreString.h"

#include <cstdint>
#include <deque>
#include <vector>

class PatchListEntry {
public:
    static constexpr uint32_t kCurrentVersion = 9;
    static constexpr uint32_t kReadVersion = 1;

    CoreWString name;
    CoreWString targetDigest;
    CoreWString folder;
    CoreWString downloadDigest; // empty: the entry deletes the file
    uint32_t size = 0;
    uint32_t downloadSize = 0; // 0: size bytes; non-zero below size: a compressed forward copy
    CoreWString forwardDigest;
    CoreString keyText; // "", "NOKEY" or the hexadecimal cipher header
    bool knownFile = false;
    bool applyLast = false;
    bool onlyIfPresent = false;
    uint32_t version = kCurrentVersion; // the version the entry is written at; not transmitted

    // downloadSize when set, else size.
    uint32_t DownloadBytes() const noexcept { return downloadSize != 0 ? downloadSize : size; }
    // The most a download of the entry may hold: DownloadBytes, and for an
    // encrypted forward copy (a forward digest, a key text other than
    // "NOKEY", or none yet) the cipher's padding too, which rounds it up to
    // the next multiple of 8 (an exact multiple gains 8).
    uint64_t DownloadBound() const noexcept
    {
        const uint64_t bytes = DownloadBytes();
        const bool encrypted = !forwardDigest.IsEmpty() && keyText != CoreString("NOKEY");
        return encrypted ? (bytes / 8 + 1) * 8 : bytes;
    }
    // A forward copy without its key: it can only be fetched ahead.
    bool IsFetchAhead() const noexcept { return !forwardDigest.IsEmpty() && keyText.IsEmpty(); }
    bool IsDeletion() const noexcept { return downloadDigest.IsEmpty(); }
    // Whether a reply written at replyVersion can carry this entry (a reply
    // below 9 leaves out the entries its version cannot express).
    bool ExpressibleAt(uint32_t replyVersion) const noexcept;

    // Writes (at version) or reads the eleven fields; false on an archive
    // error.
    bool Serialize(CArchive& archive);
};

// The patch list as received.
class PatchEntryList : public std::vector<PatchListEntry> {
public:
    using std::vector<PatchListEntry>::vector;
};
// The selected files, in the order the file job works on them.
class PatchEntryQueue : public std::deque<PatchListEntry> {
public:
    using std::deque<PatchListEntry>::deque;
};
// The start state of each selected file (FileStartState), parallel to the
// queue.
class StartStateList : public std::vector<uint32_t> {
public:
    using std::vector<uint32_t>::vector;
};

// Where the file job starts on a file.
enum FileStartState : uint32_t {
    kStartDownload = 20,
    kStartDecrypt = 30, // the encrypted copy is already in the forward folder
    kStartApply = 40, // the new file is already in the temp folder
};

// Sorts by download size, smallest first; equal sizes keep their order.
void SortByDownloadSize(PatchEntryList& entries);
