/*
 * Checks how paths are expanded, resolved, compared and turned into text. The resolving test
 * builds a small tree in a temporary folder and adds links as it goes; the comparisons use made-up
 * paths that need not exist.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include "temp_folder.h"

namespace kestrabel {
namespace {
namespace fs = std::filesystem;

TEST(Paths, LeadingTildeBecomesTheHomeFolder) {
    const fs::path home = home_folder();
    EXPECT_EQ(expand_user("~"), home);
    EXPECT_EQ(expand_user("~/Backup/Files"), home / "Backup/Files");
    // A tilde counts only as the whole first segment, so another user's name after it is left
    // alone.
    EXPECT_EQ(expand_user("/srv/~x"), fs::path("/srv/~x"));
    EXPECT_EQ(expand_user("~other/x"), fs::path("~other/x"));
    EXPECT_EQ(expand_user("~\\x"), fs::path("~\\x")) << "a backslash is part of a name here";
}

TEST(Paths, ResolveFollowsLinksAndRemovesDotsForMissingFolders) {
    TempFolder temp("paths");
    const fs::path dir = temp.path;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // link leads to real, new does not exist, and the dots cancel new, which leaves real/deeper.
    // Expected paths start from dir, so they hold only if the temporary folder's own path contains
    // no links.
    EXPECT_EQ(resolve_path(dir / "link" / "new" / ".." / "deeper"), dir / "real" / "deeper");
    EXPECT_EQ(resolve_path(dir / "real" / "."), dir / "real");
    EXPECT_EQ(resolve_path(path_from_text(path_text(dir) + "/real/")), dir / "real");

    // A link whose target does not exist yet still leads there.
    fs::create_directory_symlink(dir / "outside" / "missing", dir / "real" / "escape");
    EXPECT_EQ(resolve_path(dir / "real" / "escape" / "x"), dir / "outside" / "missing" / "x");
    // Read from real, ../real is real itself, so up/y ends at real/y.
    fs::create_directory_symlink("../real", dir / "real" / "up");  // relative to its folder
    EXPECT_EQ(resolve_path(dir / "real" / "up" / "y"), dir / "real" / "y");
    fs::create_directory_symlink(dir / "loop", dir / "loop");
    // Only the last segment is fixed here; what the loop itself resolves to is left open.
    EXPECT_EQ(resolve_path(dir / "loop" / "z").filename(), "z") << "a link loop ends";
}

TEST(Paths, InsideComparesWholeSegments) {
    // /a/bc begins with the letters of /a/b but is a different folder. A folder counts as inside
    // itself.
    const struct {
        const char* inner;
        const char* base;
        bool inside;
    } cases[] = {
        {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true},  {"/a/bc", "/a/b", false},
        {"/a", "/a/b", false},    {"/x/b", "/a/b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.inner) + " in " + c.base);
        EXPECT_EQ(is_inside(c.inner, c.base), c.inside);
    }
}

TEST(Paths, TextRoundTripKeepsUtf8) {
    const std::string text = "/tmp/Caf\xC3\xA9/\xF0\x9F\x98\x80";
    EXPECT_EQ(path_text(path_from_text(text)), text);
}

}  // namespace
}  // namespace kestrabel
