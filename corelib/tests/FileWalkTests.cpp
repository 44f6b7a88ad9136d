// The file walk over a real temporary tree, including a link loop and a link
// that points out of the tree.

#include "TestFolders.h"

#include "corelib/FileWalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using corelib_test::TempFolder;
using corelib_test::WriteFileText;

namespace {

std::vector<std::string> Strings(const CoreStringList& list)
{
    std::vector<std::string> out;
    for (const CoreString& s : list)
        out.emplace_back(s.View());
    return out;
}

std::set<std::string> AsSet(const std::vector<std::string>& v)
{
    return {v.begin(), v.end()};
}

// root/
//   a.dat  B.DAT  notes.txt
//   sub1/ c.dat  other.txt  deeper/ d.dat
//   sub2.dat/ e.dat            (a folder whose name matches)
//   loop -> root               (a link loop)
//   away.dat -> outside/       (a matching link out of the tree)
//   file.dat -> a.dat          (a link to a file)
// outside/ x.dat               (beside root, reachable only through the link)
class FileWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* file : {"a.dat", "B.DAT", "notes.txt", "sub1/c.dat", "sub1/other.txt",
                 "sub1/deeper/d.dat", "sub2.dat/e.dat"})
            WriteFileText(root + "/" + file, "x");
        WriteFileText(outside + "/x.dat", "x");
        std::filesystem::create_directory_symlink(root, root + "/loop");
        std::filesystem::create_directory_symlink(outside, root + "/away.dat");
        std::filesystem::create_symlink(root + "/a.dat", root + "/file.dat");
    }

    TempFolder temp;
    const std::string root = temp / "root";
    const std::string outside = temp / "outside";
};

TEST_F(FileWalk, OneFolderMatchesFilesFoldersAndLinksByName)
{
    CoreStringList matches;
    EXPECT_TRUE(findMatchingFiles(CoreString((root + "/*.dat").c_str()), matches, nullptr, false));
    EXPECT_EQ(AsSet(Strings(matches)),
        (std::set<std::string>{
            root + "/a.dat", root + "/B.DAT", root + "/sub2.dat", root + "/away.dat", root + "/file.dat"}));

    // Without wildcards: just that entry, in any letter case.
    CoreStringList exact;
    findMatchingFiles(CoreString((root + "/NOTES.TXT").c_str()), exact, nullptr, false);
    EXPECT_EQ(Strings(exact), std::vector<std::string>{root + "/notes.txt"});
}

TEST_F(FileWalk, RecursionIsDepthFirstAndNeverEntersLinks)
{
    CoreStringList matches;
    CoreStringList folders;
    EXPECT_TRUE(matches.Append(CoreString("kept"))); // the lists are only appended to
    // A backslash separates the folder part too; deeper levels join with '/'.
    const std::string base = root + "\\";
    EXPECT_TRUE(findMatchingFiles(CoreString((base + "*.dat").c_str()), matches, &folders, true));
    const std::vector<std::string> found = Strings(matches);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), "kept");
    EXPECT_EQ(AsSet(found),
        (std::set<std::string>{"kept", base + "a.dat", base + "B.DAT", base + "sub1/c.dat",
            base + "sub1/deeper/d.dat", base + "sub2.dat", base + "sub2.dat/e.dat", base + "away.dat",
            base + "file.dat"}));
    EXPECT_EQ(found.size(), 9u); // nothing twice, nothing through "loop" or "away.dat"

    const std::vector<std::string> folderList = Strings(folders);
    EXPECT_EQ(
        AsSet(folderList), (std::set<std::string>{base + "sub1", base + "sub1/deeper", base + "sub2.dat"}));
    EXPECT_EQ(folderList.size(), 3u);

    auto index = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) - v.begin();
    };
    // A folder precedes its contents, and a sub-folder's matches follow one
    // another without entries of its parent in between.
    EXPECT_LT(index(found, base + "sub2.dat"), index(found, base + "sub2.dat/e.dat"));
    std::vector<long> inSub1;
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].starts_with(base + "sub1/"))
            inSub1.push_back(static_cast<long>(i));
    }
    ASSERT_EQ(inSub1.size(), 2u);
    EXPECT_EQ(inSub1[1], inSub1[0] + 1);
    EXPECT_LT(index(folderList, base + "sub1"), index(folderList, base + "sub1/deeper"));
}

TEST_F(FileWalk, FolderListWithoutRecursionHoldsEveryRealSubFolder)
{
    CoreStringList matches;
    CoreStringList folders;
    findMatchingFiles(CoreString((root + "/*.txt").c_str()), matches, &folders, false);
    EXPECT_EQ(Strings(matches), std::vector<std::string>{root + "/notes.txt"});
    EXPECT_EQ(AsSet(Strings(folders)), (std::set<std::string>{root + "/sub1", root + "/sub2.dat"}));
}

TEST_F(FileWalk, PatternWithoutFolderWalksTheCurrentFolder)
{
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(root + "/sub1");
    CoreStringList matches;
    findMatchingFiles(CoreString("*.TXT"), matches, nullptr, true);
    std::filesystem::current_path(before);
    EXPECT_EQ(Strings(matches), std::vector<std::string>{"other.txt"});
}

TEST_F(FileWalk, UnreadableFoldersAndWildcardFolderPartsFindNothing)
{
    struct Case {
        std::string pattern;
    };
    const Case cases[] = {
        {temp / "r*t/*.dat"}, // the folder part is taken literally
        {temp / "missing/*.dat"}, {root + "/a.dat/*"}, // a file as the folder
        {root + "/"}, // an empty name pattern matches no entry
    };
    for (const Case& c : cases) {
        CoreStringList matches;
        CoreStringList folders;
        EXPECT_TRUE(findMatchingFiles(CoreString(c.pattern.c_str()), matches, &folders, true)) << c.pattern;
        EXPECT_TRUE(matches.IsEmpty()) << c.pattern;
        if (c.pattern != root + "/") {
            EXPECT_TRUE(folders.IsEmpty()) << c.pattern;
        }
    }
}

} // namespace
