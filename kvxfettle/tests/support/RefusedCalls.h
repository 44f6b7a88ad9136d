#pragma once
// A disk that refuses calls, for the tests: the program that links
// RefusedCalls.c has the C library's write, pwrite, fsync, fdatasync,
// ftruncate, rename (renameat, renameat2), close, the creating open, pread,
// read, fread, unlink (unlinkat, rmdir) and the listing of a folder
// (opendir, readdir) replaced by versions that pass every call through,
// count those on files below an armed folder, and make the n-th of them fail
// with a chosen errno: the code under test is the product's own, with the
// platform's file layer and the C library beneath it.
//
// A refused call does nothing, except where a disk that reports a failure
// may have done the work all the same, which the `done` effect asks for: a
// write or pwrite that wrote its bytes, a rename that moved the name, a
// close (whose descriptor is always gone). Reads are refused with EIO
// whatever errno is asked for; for a pread, read or fread `done` asks
// instead for a read cut short: it gives half the bytes asked for (none of
// one byte) and no error, as a file that ends there would. A folder's
// listing is refused with EIO at its opendir or at one of its readdirs.
//
// Thread-safe; meant for one test at a time.

#ifdef __cplusplus
extern "C" {
#endif

enum RefusedCallKind {
    kRefusedWrite,
    kRefusedPwrite,
    kRefusedFsync,
    kRefusedFdatasync,
    kRefusedFtruncate,
    kRefusedRename,
    kRefusedClose,
    kRefusedCreate, // an open with O_CREAT
    kRefusedRead, // pread
    kRefusedUnlink, // unlink, unlinkat, rmdir
    kRefusedPlainRead, // read
    kRefusedFread, // fread
    kRefusedListing, // opendir, readdir
    kRefusedKinds
};

// The C library's name of the call.
const char* RefusedCallName(int kind);
// Whether the kind of call reads (pread, read, fread, a listing).
int RefusedCallReads(int kind);

// Counts, from now on, every call on a file (or folder) whose path lies in
// `folder` or is `folder`; forgets the earlier counts and log.
void RefusedCallsArm(const char* folder);
// The `nth` call counted from now on (1 for the first, 0 for none) and the
// `count` - 1 calls after it fail with `error`; `done` asks for the effect
// described above.
void RefusedCallsRefuse(unsigned nth, unsigned count, int error, int done);
// Calls `call` when the `nth` call counted from now on is made (before it
// is passed on or refused): a test's way to act at a moment of the code
// under test, such as another process letting a file go.
void RefusedCallsOnCall(unsigned nth, void (*call)(void));
// From now on only calls of the kinds in `kindMask` (bit 1 << kind) are
// refused among those chosen (all until the next arming): a disk that is
// full refuses writes and reads on.
void RefusedCallsRefuseOnly(unsigned kindMask);
// Stops counting and refusing.
void RefusedCallsDisarm(void);
// Makes every fsync and fdatasync of a file (or folder) in `folder` report
// success without waiting for the disk, armed or not (a refused one still
// fails): the tests look at what a process sees, which a power cut alone
// would tell apart, and syncs are most of their time on a busy disk. NULL
// gives syncs back to the disk.
void RefusedCallsSyncsFreeIn(const char* folder);

// The calls counted since the arming, and whether the refused one came.
unsigned RefusedCallsCounted(void);
int RefusedCallsReached(void);
// The kind of the i-th counted call (from 0) and the path it named,
// relative to the armed folder (a folder's own calls give ""). The log keeps
// the first 8192 calls; later ones give -1 and "".
int RefusedCallKindAt(unsigned i);
const char* RefusedCallPathAt(unsigned i);
// The file offset a counted pread read at; -1 for every other call.
long long RefusedCallOffsetAt(unsigned i);

#ifdef __cplusplus
}
#endif
