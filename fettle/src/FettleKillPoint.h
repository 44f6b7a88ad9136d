#pragma once
// Test hook of the patch client's deliverable (builds with ELD_TEST_HOOKS):
// with ELD_TEST_KILL_AT=<point>[:<n>] in the environment, the process kills
// itself (SIGKILL) the n-th time (default the first) it reaches the point,
// so a test can look at what a run killed there leaves behind and run
// again; with ELD_TEST_STOP_AT=<point>[:<n>] it stops itself there
// (SIGSTOP) until the test lets it go on. Points:
//   "decrypted"      a forward copy's decrypted temp copy is complete and
//                    recorded; the forward copy is not yet removed
//   "cache-written"  a new digest cache is written beside the old one, not
//                    yet renamed into place
//   "iteration-stored" the dat library has stored a downloaded data
//                    iteration (its file was removed before)
//   "setup-renewer"  SetupRenewer is about to remove the earlier progress
//                    record and start the self-patcher
//   "self-patch-locked" SetupRenewer holds the installation's self-patch
//                    lock, about to look at the earlier record
//   "folders-held"   a check has opened the run's folders that are there,
//                    before it compares them
//   "folder-made"    a job has made a missing working folder, before it
//                    opens the next one
//   "checked"        a file check's reply was taken (the folders are held,
//                    the files selected), before it is reported
//   "applying"       a file's new copy is ready in the temp folder and about
//                    to be installed
// and the steps of an install, a deletion and a revert (CopyWithBackupHeld),
// where a test stops the client to act as another writer of the names:
//   "stale-backup-removed", "copy-written", "backed-up", "installed",
//   "source-removed", "put-back-halfway" (corelib's FileStep points)
//   "before-exchange", "after-exchange", "before-rename", "after-rename",
//   "before-remove", "after-remove" (around each exchange, rename and
//                    removal of a name: platform::NameSeam)
// Points reached while a revert works are named with "revert-" before
// ("revert-backed-up"), so a test can stop a revert apart from the install
// before it. In other builds ReachKillPoint does nothing.

void ReachKillPoint(const char* point);

// While it lives, the points this thread reaches are named with `prefix`
// before them.
class KillPointPhase {
public:
    explicit KillPointPhase(const char* prefix) noexcept;
    ~KillPointPhase();
    KillPointPhase(const KillPointPhase&) = delete;
    KillPointPhase& operator=(const KillPointPhase&) = delete;

private:
    const char* m_previous;
};

// Makes the file steps above stop or kill points when the environment names
// one (once; CreateFettle calls it). Nothing in other builds.
void InstallFileStepPoints();
