// FileInfo against real files in a temporary folder. Failures come from real
// conditions (a file where a folder is expected, a missing source, a folder
// that is not empty), never from permissions: the tests may run as root.

#include "TestFolders.h"
#include "TestText.h"
#include "corelib/FileInfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using corelib_test::Exists;
using corelib_test::kDirNotEmpty;
using corelib_test::Narrow;
using corelib_test::ReadFileText;
using corelib_test::TempFolder;
using corelib_test::Wide;
using corelib_test::WriteFileText;

// These are the result codes that the FileInfo calls are compared against, each named for the
// failure it reports; kDirNotEmpty comes from the shared test helpers instead.
constexpr HRESULT kFileNotFound = MakeHResult(0x80070002u);
constexpr HRESULT kPathNotFound = MakeHResult(0x80070003u);
constexpr HRESULT kAccessDenied = MakeHResult(0x80070005u);
constexpr HRESULT kNotSameDevice = MakeHResult(0x80070011u);
constexpr HRESULT kFileExists = MakeHResult(0x80070050u);
constexpr HRESULT kAlreadyExists = MakeHResult(0x800700B7u);

// Builds a FileInfo from a narrow path through Wide; the temp / "name" expressions below reach it
// as std::string.
FileInfo At(const std::string& path)
{
    return FileInfo(Wide(path));
}

// Entries of a folder, for checking that no temporary file was left behind.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Switches the process's current folder for the object's lifetime and restores the old one in the
// destructor, so relative paths in a test resolve inside its temporary folder; m_old is captured
// in the initialiser, before the switch happens.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& path) : m_old(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~CurrentFolder() { std::filesystem::current_path(m_old); }

private:
    std::filesystem::path m_old;
};

TEST(FileInfoPath, DefaultAndNormalisedForms)
{
    // A default FileInfo names "." and holds no attribute data: a size of -1 and both times at all
    // ones mark values never read, and no call has failed yet.
    FileInfo none;
    EXPECT_EQ(Narrow(none.GetPath()), ".");
    EXPECT_EQ(none.GetSize(), -1);
    EXPECT_EQ(none.GetCreationTime().Value(), ~uint64_t(0));
    EXPECT_EQ(none.GetLastWriteTime().Value(), ~uint64_t(0));
    EXPECT_EQ(none.GetLastResult(), S_OK);

    // The trailing separator is dropped, so the last component is "x", and both GetDirectory and
    // GetParent end at "/games".
    const FileInfo games = At("/games/x/");
    EXPECT_EQ(Narrow(games.GetPath()), "/games/x");
    EXPECT_EQ(Narrow(games.GetDirectory()), "/games");
    EXPECT_EQ(Narrow(games.GetParent().GetPath()), "/games");
    EXPECT_EQ(Narrow(games.GetFileName()), "x");

    // Backslashes become '/'. The root is its own directory, and a bare name has an empty
    // directory rather than ".".
    EXPECT_EQ(Narrow(At("\\games\\file.txt").GetPath()), "/games/file.txt");
    EXPECT_EQ(Narrow(At("/file.txt").GetDirectory()), "/");
    EXPECT_EQ(Narrow(At("/").GetPath()), "/");
    EXPECT_EQ(Narrow(At("/").GetDirectory()), "/");
    EXPECT_EQ(Narrow(At("file").GetDirectory()), "");

    // GetBaseName drops only the last extension ("archive.tar.gz" keeps "archive.tar"), and a dot
    // in a folder name does not count as one.
    EXPECT_EQ(Narrow(At("/d/archive.tar.gz").GetBaseName()), "archive.tar");
    EXPECT_EQ(Narrow(At("/d/README").GetBaseName()), "README");
    EXPECT_EQ(Narrow(At("/d.d/file").GetBaseName()), "file");

    // Child and Append normalise the added part in the same way: backslashes become '/', a leading
    // '/' does not restart from the root, and exactly one separator joins the parts.
    EXPECT_EQ(Narrow(At("/a").Child(u"sub\\f.txt").GetPath()), "/a/sub/f.txt");
    EXPECT_EQ(Narrow(At("/a/").Child(u"/b").GetPath()), "/a/b");
    FileInfo appended = At("/a");
    appended.Append(u"b/");
    EXPECT_EQ(Narrow(appended.GetPath()), "/a/b");
}

TEST(FileInfoPath, FromANarrowUtf8Path)
{
    // The bytes C3 AB are the UTF-8 form of U+00EB, so the narrow path must come out as the single
    // UTF-16 unit checked below; the attributes stay not-read until Refresh is called.
    FileInfo info = FileInfo::FileInfoFromNarrowPath(CoreString("dir\\Spi\xC3\xABl/"));
    EXPECT_EQ(Narrow(info.GetPath()), "dir/Spi\xC3\xABl");
    EXPECT_EQ(info.GetPath().View(), std::u16string_view(u"dir/Spi\u00EBl"));
    EXPECT_EQ(info.GetAttributeData().attributes, kFileAttributesNotRead);
    EXPECT_EQ(info.GetLastResult(), S_OK);
}

TEST(FileInfoPath, FullPathIsLexical)
{
    TempFolder temp;
    // GetFullPath resolves against the current folder, so the test moves into a folder it
    // controls. a/c is never created, so the result comes from the text alone.
    CurrentFolder cwd(temp.Path());
    const std::string base = std::filesystem::current_path().string();
    EXPECT_EQ(Narrow(At("a/./b/../c").GetFullPath()), base + "/a/c");
    EXPECT_EQ(Narrow(At(".").GetFullPath()), base);
    EXPECT_EQ(Narrow(At("/x/../..").GetFullPath()), "/");
    EXPECT_EQ(Narrow(At("/x//y/").GetFullPath()), "/x/y");
    EXPECT_EQ(Narrow(FileInfo(CoreWString()).GetFullPath()), "");
    EXPECT_EQ(Narrow(At("/" + std::string(5000, 'n')).GetFullPath()), "");
}

TEST(FileInfoAttributes, RefreshReadsFilesAndFolders)
{
    TempFolder temp;
    WriteFileText(temp / "f.bin", std::string(1234, 'x'));
    FileInfo file = At(temp / "f.bin");
    ASSERT_TRUE(file.Refresh());
    EXPECT_EQ(file.GetLastResult(), S_OK);
    EXPECT_FALSE(file.IsDirectory());
    EXPECT_EQ(file.GetSize(), 1234);
    // A plain writable file maps to the normal attribute only. After chmod 0444 below, the same
    // object must report read-only, which also shows that Refresh reads the file again.
    EXPECT_EQ(file.GetAttributeData().attributes, kFileAttributeNormal);
    struct stat st;
    ASSERT_EQ(stat((temp / "f.bin").c_str(), &st), 0);
    // The expected value counts 100-nanosecond ticks from an epoch 11644473600 seconds before the
    // Unix one. For tv_sec 0 and tv_nsec 250 it is 11644473600 * 10000000 + 2 =
    // 116444736000000002.
    const uint64_t expected =
        (uint64_t(st.st_mtim.tv_sec) + 11644473600u) * 10000000u + st.st_mtim.tv_nsec / 100;
    EXPECT_EQ(file.GetLastWriteTime().Value(), expected);
    EXPECT_NE(file.GetCreationTime().Value(), 0u);
    EXPECT_NE(file.GetCreationTime().Value(), ~uint64_t(0));

    ASSERT_EQ(chmod((temp / "f.bin").c_str(), 0444), 0);
    ASSERT_TRUE(file.Refresh());
    EXPECT_EQ(file.GetAttributeData().attributes, kFileAttributeReadOnly);

    FileInfo folder = At(temp.Path().string());
    ASSERT_TRUE(folder.Refresh());
    EXPECT_TRUE(folder.IsDirectory());
}

TEST(FileInfoAttributes, MissingPathsGiveFileOrPathNotFound)
{
    TempFolder temp;
    WriteFileText(temp / "file", "x");
    struct Case {
        std::string path;
        HRESULT result;
    };
    // A missing last component gives file-not-found, while a missing or non-folder parent gives
    // path-not-found. Each failed Refresh also resets the size to -1 and clears the folder flag.
    const Case cases[] = {
        {temp / "missing", kFileNotFound}, {temp / "missing/deeper", kPathNotFound},
        {temp / "file/below", kPathNotFound}, // ENOTDIR
    };
    for (const Case& c : cases) {
        FileInfo info = At(c.path);
        EXPECT_FALSE(info.Refresh()) << c.path;
        EXPECT_EQ(info.GetLastResult(), c.result) << c.path;
        EXPECT_EQ(info.GetSize(), -1) << c.path;
        EXPECT_FALSE(info.IsDirectory());
    }
}

TEST(FileInfoDelete, FilesFoldersAndFailures)
{
    TempFolder temp;
    WriteFileText(temp / "f", "x");
    WriteFileText(temp / "full/inside", "x");
    std::filesystem::create_directory(temp / "empty");

    // Delete removes files and empty folders alike. A folder with contents fails with
    // kDirNotEmpty, which is also kept as the last result, and deleting an already deleted file
    // fails with file-not-found.
    EXPECT_EQ(At(temp / "f").Delete(), S_OK);
    EXPECT_FALSE(Exists(temp / "f"));
    EXPECT_EQ(At(temp / "empty").Delete(), S_OK);
    EXPECT_FALSE(Exists(temp / "empty"));
    FileInfo full = At(temp / "full");
    EXPECT_EQ(full.Delete(), kDirNotEmpty);
    EXPECT_EQ(full.GetLastResult(), kDirNotEmpty);
    EXPECT_TRUE(Exists(temp / "full/inside"));
    EXPECT_EQ(At(temp / "f").Delete(), kFileNotFound);
}

TEST(FileInfoDelete, ALinkIsRemovedItselfWhateverItLeadsTo)
{
    TempFolder temp;
    WriteFileText(temp / "target/inside", "x");
    WriteFileText(temp / "file", "y");
    std::filesystem::create_directories(temp / "root/deep");
    std::filesystem::create_directory_symlink(temp / "target", temp / "root/to-folder");
    std::filesystem::create_symlink(temp / "file", temp / "root/to-file");
    std::filesystem::create_symlink(temp / "nowhere", temp / "root/dangling");
    std::filesystem::create_directory_symlink(temp / "target", temp / "root/deep/to-folder");
    for (const char* name : {"to-folder", "to-file", "dangling"}) {
        SCOPED_TRACE(name);
        const std::string path = temp / (std::string("root/") + name);
        EXPECT_EQ(At(path).Delete(), S_OK);
        // symlink_status looks at the link and not at its target, so this passes only if the link
        // entry itself is gone, even for the dangling link.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    }
    // Pruning from a link removes the link and the folders it leaves empty.
    EXPECT_EQ(At(temp / "root/deep/to-folder").DeleteUpTo(At(temp / "root")), S_OK);
    // root/deep held only the link, so it is pruned, while the folder the link led to keeps its
    // file.
    EXPECT_FALSE(Exists(temp / "root/deep"));
    EXPECT_EQ(ReadFileText(temp / "target/inside"), "x");
    EXPECT_EQ(ReadFileText(temp / "file"), "y");
}

TEST(FileInfoCreateDirectories, CreatesTheChainOrReportsTheBlocker)
{
    TempFolder temp;
    FileInfo deep = At(temp / "a/b/c");
    EXPECT_EQ(deep.CreateDirectories(), S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(temp / "a/b/c"));
    EXPECT_EQ(deep.CreateDirectories(), S_OK);

    WriteFileText(temp / "file", "x");
    // An existing file at the path itself, or at any ancestor, gives already-exists rather than
    // path-not-found, and that code is kept as the last result.
    EXPECT_EQ(At(temp / "file").CreateDirectories(), kAlreadyExists);
    // The file stands where a parent folder must go.
    FileInfo blocked = At(temp / "file/sub/deeper");
    EXPECT_EQ(blocked.CreateDirectories(), kAlreadyExists);
    EXPECT_EQ(blocked.GetLastResult(), kAlreadyExists);

    FileInfo child = At(temp / "p/q/file.txt");
    EXPECT_EQ(child.CreateParentDirectories(), S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(temp / "p/q"));
    EXPECT_FALSE(Exists(temp / "p/q/file.txt"));
}

TEST(FileInfoCopy, IntoExistingAndMissingFolders)
{
    TempFolder temp;
    WriteFileText(temp / "src/f.txt", "content");
    std::filesystem::create_directory(temp / "existing");
    FileInfo source = At(temp / "src/f.txt");

    // Copying into an existing folder keeps the source's name. A target under missing folders
    // creates those folders and takes the given name, g.txt.
    EXPECT_EQ(source.CopyTo(At(temp / "existing"), true), S_OK);
    EXPECT_EQ(ReadFileText(temp / "existing/f.txt"), "content");
    EXPECT_EQ(source.CopyTo(At(temp / "missing/deeper/g.txt"), true), S_OK);
    EXPECT_EQ(ReadFileText(temp / "missing/deeper/g.txt"), "content");
    // Only the copied file appears in the target folder, so no temporary file from the copy is
    // left behind.
    EXPECT_EQ(Entries(temp / "existing"), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(ReadFileText(temp / "src/f.txt"), "content");
}

TEST(FileInfoCopy, ReplacesAtomicallyAndKeepsModeAndTime)
{
    TempFolder temp;
    WriteFileText(temp / "new", "new content");
    WriteFileText(temp / "installed", "old content");
    ASSERT_EQ(chmod((temp / "new").c_str(), 0751), 0);
    // For utimensat the first entry is the access time and the second the modification time, which
    // stat reads back as st_mtim below.
    const timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, (temp / "new").c_str(), times, 0), 0);

    // A reader of the installed file keeps the old contents: the copy is
    // renamed over it, never written into it.
    const int reader = open((temp / "installed").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    FileInfo source = At(temp / "new");
    EXPECT_EQ(source.CopyTo(At(temp / "installed"), false), S_OK);
    char buffer[32] = {};
    ASSERT_EQ(pread(reader, buffer, sizeof buffer - 1, 0), 11);
    close(reader);
    EXPECT_STREQ(buffer, "old content");

    EXPECT_EQ(ReadFileText(temp / "installed"), "new content");
    struct stat st;
    ASSERT_EQ(stat((temp / "installed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    // Only the two names remain, so no temporary file survived the replacement, and the mode and
    // modification time checked above came from the source.
    EXPECT_EQ(Entries(temp.Path().string()), (std::vector<std::string>{"installed", "new"}));
}

TEST(FileInfoCopy, Failures)
{
    TempFolder temp;
    WriteFileText(temp / "a", "a");
    WriteFileText(temp / "b", "b");
    std::filesystem::create_directory(temp / "folder");
    WriteFileText(temp / "file", "x");

    FileInfo a = At(temp / "a");
    EXPECT_EQ(a.CopyTo(At(temp / "b"), true), kFileExists);
    EXPECT_EQ(a.GetLastResult(), kFileExists);
    EXPECT_EQ(ReadFileText(temp / "b"), "b");

    EXPECT_EQ(At(temp / "missing").CopyTo(At(temp / "c"), false), kFileNotFound);
    // A folder as the source gives access-denied, and a target whose parent is a file gives
    // already-exists. None of these failures leaves a "c" or a temporary file behind.
    EXPECT_EQ(At(temp / "folder").CopyTo(At(temp / "c"), false), kAccessDenied);
    EXPECT_EQ(a.CopyTo(At(temp / "file/c"), false), kAlreadyExists); // its folder is a file
    EXPECT_FALSE(Exists(temp / "c"));
    EXPECT_EQ(Entries(temp.Path().string()), (std::vector<std::string>{"a", "b", "file", "folder"}));
}

TEST(FileInfoMove, NeverReplacesAnExistingTarget)
{
    TempFolder temp;
    WriteFileText(temp / "a", "a");
    WriteFileText(temp / "b", "b");
    FileInfo a = At(temp / "a");
    EXPECT_EQ(a.MoveTo(At(temp / "b")), kAlreadyExists);
    EXPECT_EQ(a.GetLastResult(), kAlreadyExists);
    EXPECT_EQ(ReadFileText(temp / "a"), "a");
    EXPECT_EQ(ReadFileText(temp / "b"), "b");

    // Missing parents of the target are created, and an existing folder as the target receives the
    // file under its own name.
    EXPECT_EQ(a.MoveTo(At(temp / "deep/er/c")), S_OK);
    EXPECT_FALSE(Exists(temp / "a"));
    EXPECT_EQ(ReadFileText(temp / "deep/er/c"), "a");

    std::filesystem::create_directory(temp / "into");
    EXPECT_EQ(At(temp / "b").MoveTo(At(temp / "into")), S_OK);
    EXPECT_EQ(ReadFileText(temp / "into/b"), "b");

    EXPECT_EQ(At(temp / "missing").MoveTo(At(temp / "d")), kFileNotFound);
    std::filesystem::create_directory(temp / "dir1");
    WriteFileText(temp / "dir2/keep", "k");
    // The target is an existing file, so even a folder as the source is refused with
    // already-exists.
    EXPECT_EQ(At(temp / "dir1").MoveTo(At(temp / "dir2/keep")), kAlreadyExists);
}

TEST(FileInfoMove, AcrossFileSystemsCopiesFiles)
{
    // Needs a folder on a different file system; without one, the test is skipped.
    const auto other = corelib_test::OtherFileSystem();
    if (!other)
        GTEST_SKIP() << "no second file system on this machine";
    TempFolder here;
    TempFolder there(*other);
    WriteFileText(here / "f", "moving");
    ASSERT_EQ(chmod((here / "f").c_str(), 0700), 0);
    // Across file systems a file arrives with its mode kept, and the source is removed.
    EXPECT_EQ(At(here / "f").MoveTo(At(there / "sub/f")), S_OK);
    EXPECT_FALSE(Exists(here / "f"));
    EXPECT_EQ(ReadFileText(there / "sub/f"), "moving");
    struct stat st;
    ASSERT_EQ(stat((there / "sub/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    WriteFileText(there / "existing", "stay");
    WriteFileText(here / "g", "g");
    EXPECT_EQ(At(here / "g").MoveTo(At(there / "existing")), kAlreadyExists);
    EXPECT_EQ(ReadFileText(there / "existing"), "stay");
    EXPECT_EQ(ReadFileText(here / "g"), "g");

    std::filesystem::create_directory(here / "folder");
    // A folder cannot be moved across file systems: the call gives kNotSameDevice and the folder
    // stays where it was.
    EXPECT_EQ(At(here / "folder").MoveTo(At(there / "folder")), kNotSameDevice);
    EXPECT_TRUE(Exists(here / "folder"));
}

TEST(FileInfoDeleteUpTo, PrunesEmptyFoldersInsideTheRootOnly)
{
    TempFolder temp;
    WriteFileText(temp / "root/a/b/c/file", "x");
    WriteFileText(temp / "root/a/other", "x");
    FileInfo root = At(temp / "root");
    FileInfo file = At(temp / "root/a/b/c/file");
    // The file goes, then each folder above it that becomes empty. Pruning stops at a, because its
    // other file keeps it, so a/b and everything below it are gone but a stays.
    EXPECT_EQ(file.DeleteUpTo(root), S_OK);
    EXPECT_FALSE(Exists(temp / "root/a/b"));
    EXPECT_TRUE(Exists(temp / "root/a/other"));

    // The root itself stays, even when it ends up empty.
    WriteFileText(temp / "root2/x/y", "x");
    EXPECT_EQ(At(temp / "root2/x/y").DeleteUpTo(At(temp / "root2")), S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(temp / "root2"));
    EXPECT_FALSE(Exists(temp / "root2/x"));

    // A missing file is no error and still prunes.
    std::filesystem::create_directories(temp / "root3/e/f");
    // A file that is already missing counts as deleted when it lies inside the root, so the empty
    // e/f and e are still pruned.
    EXPECT_EQ(At(temp / "root3/e/f/gone").DeleteUpTo(At(temp / "root3")), S_OK);
    EXPECT_FALSE(Exists(temp / "root3/e"));
}

TEST(FileInfoDeleteUpTo, APathBesideTheRootIsOnlyDeleted)
{
    TempFolder temp;
    // "r/bc" starts with the text of "r/b" but is not inside it.
    WriteFileText(temp / "r/bc/file", "x");
    std::filesystem::create_directory(temp / "r/b");
    // Containment is decided by whole path components, so r/bc is not inside r/b: the file is
    // deleted, but its emptied folder is not pruned.
    EXPECT_EQ(At(temp / "r/bc/file").DeleteUpTo(At(temp / "r/b")), S_OK);
    EXPECT_FALSE(Exists(temp / "r/bc/file"));
    EXPECT_TRUE(std::filesystem::is_directory(temp / "r/bc"));

    WriteFileText(temp / "elsewhere/file", "x");
    EXPECT_EQ(At(temp / "elsewhere/file").DeleteUpTo(At(temp / "r")), S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(temp / "elsewhere"));
    // Outside the root a missing file is an error, unlike the missing file inside root3 above.
    EXPECT_EQ(At(temp / "elsewhere/file").DeleteUpTo(At(temp / "r")), kFileNotFound);
}

std::string BufferText(const CBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

TEST(FileInfoContents, ReadWriteAndText)
{
    TempFolder temp;
    FileInfo file = At(temp / "data.bin");
    const std::string bytes("\x01\x02\x00\xff", 4);
    EXPECT_EQ(file.WriteAll(bytes.data(), 4), S_OK);
    CBuffer read;
    EXPECT_EQ(file.ReadAll(read), S_OK);
    EXPECT_EQ(BufferText(read), bytes);
    // Two 0 bytes follow the data in the buffer's own block.
    ASSERT_GE(read.GetBlock()->Capacity(), read.Offset() + 6);
    EXPECT_EQ(read.Data()[4], 0);
    EXPECT_EQ(read.Data()[5], 0);

    // A shared buffer passed in is not written into.
    CBuffer shared(bytes.data(), 4);
    // other shares the buffer's contents. After ReadAll into shared, other must still hold the
    // original four bytes, so ReadAll gives shared storage of its own.
    CBuffer other = shared;
    WriteFileText(temp / "text", "hello");
    EXPECT_EQ(At(temp / "text").ReadAll(shared), S_OK);
    // STREQ works on the raw data because ReadAll leaves a 0 after the five bytes.
    EXPECT_STREQ(reinterpret_cast<const char*>(shared.Data()), "hello");
    EXPECT_EQ(BufferText(other), bytes);

    EXPECT_EQ(file.WriteAll(CBuffer("\x09", 1)), S_OK);
    EXPECT_EQ(ReadFileText(temp / "data.bin"), std::string("\x09", 1));
    // An empty write truncates the file. Reading it back gives a size of 0, yet a non-null pointer
    // to a 0 byte.
    EXPECT_EQ(file.WriteAll(CBuffer()), S_OK);
    EXPECT_EQ(file.ReadAll(read), S_OK);
    EXPECT_EQ(read.Size(), 0u);
    ASSERT_NE(read.Data(), nullptr);
    EXPECT_EQ(read.Data()[0], 0);

    FileInfo text = At(temp / "text.txt");
    EXPECT_EQ(text.WriteText(CoreWString(u"h\u00e9")), S_OK);
    // WriteText stores each UTF-16 unit as two little-endian bytes with no byte-order mark: 'h'
    // becomes 68 00 and U+00E9 becomes E9 00.
    EXPECT_EQ(ReadFileText(temp / "text.txt"), std::string("h\0\xe9\0", 4));

    EXPECT_EQ(At(temp / "missing").ReadAll(read), kFileNotFound);
    // A failed read leaves the buffer empty rather than holding its previous contents.
    EXPECT_TRUE(read.IsEmpty());
    EXPECT_EQ(At(temp / "no/such/file").WriteAll(bytes.data(), 4), kPathNotFound);
    EXPECT_EQ(At(temp.Path().string()).WriteAll(bytes.data(), 4), kAccessDenied); // EISDIR
    EXPECT_EQ(At(temp.Path().string()).ReadAll(read), kAccessDenied);
}

} // namespace
