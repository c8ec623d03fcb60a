/*
 * Checks, as root, that folders and files made through OutputFolder get the owner given to
 * setOutputOwner, and that invokingUser reads that owner from PKEXEC_UID, SUDO_UID and SUDO_GID.
 * Both tests skip unless the effective user is root. Each test resets the process-wide state it
 * touched: the output owner goes back to nullopt, and the three variables are cleared.
 */
#include "fs/common/OutputFiles.h"
#include "fs/common/OutputOwner.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmora::fs;

namespace {

// One variable for setOnly to set, as a name and value pair.
struct Env {
    const char* name;
    const char* value;
};

// Clears all three variables invokingUser reads before setting the given ones. This keeps a value
// from an earlier case, or one that sudo put in the test's own environment, from leaking into a
// case.
void setOnly(std::initializer_list<Env> vars) {
    for (const char* n : {"PKEXEC_UID", "SUDO_UID", "SUDO_GID"})
        unsetenv(n);
    for (const Env& v : vars)
        setenv(v.name, v.value, 1);
}

} // namespace

// Run as root for a user, the folders and files made while saving belong to that user,
// the parents made for the chosen folder included; what existed before keeps its owner.
TEST(OutputOwner, SavedFoldersAndFilesBelongToTheInvokingUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    // The process id in the name keeps concurrent runs from sharing a folder.
    auto base = std::filesystem::temp_directory_path() / ("velmora-owner-" + std::to_string(getpid()));
    std::filesystem::create_directories(base);
    // The owner must be in place before openRoot, because base/new and base/new/chosen do not
    // exist yet and are expected to be made with that owner.
    setOutputOwner(OutputOwner{4321, 8765});
    auto root = OutputFolder::openRoot(base / "new" / "chosen");
    ASSERT_TRUE(root);
    auto sub = root->subFolder("Documents");
    ASSERT_TRUE(sub);
    std::string used;
    int fd = sub->createNewFile("a.txt", &used);
    ASSERT_GE(fd, 0);
    close(fd);
    // The owner is reset before the checks, so an ASSERT failure below cannot leave it set for
    // later tests in the process.
    setOutputOwner(std::nullopt);
    for (auto p : {base / "new", base / "new" / "chosen", base / "new" / "chosen" / "Documents",
                   base / "new" / "chosen" / "Documents" / "a.txt"}) {
        // lstat reports the entry's own owner, not that of a link target.
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 4321u) << p;
        EXPECT_EQ(st.st_gid, 8765u) << p;
    }
    struct stat st {};
    ASSERT_EQ(lstat(base.c_str(), &st), 0);
    // base was made before the owner was set, so it stays root's.
    EXPECT_EQ(st.st_uid, 0u);
    std::filesystem::remove_all(base);
}

TEST(OutputOwner, InvokingUserComesFromPkexecOrSudo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only a process run as root acts for another user";
    struct Case {
        std::initializer_list<Env> env;
        std::optional<uid_t> uid;
        std::optional<gid_t> gid;
    };
    // A PKEXEC_UID wins over SUDO_UID; a nullopt gid with a uid leaves the gid unchecked. A uid of
    // 0, the non-numeric "12x" and an empty value each yield no owner.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{{"SUDO_UID", "1500"}, {"SUDO_GID", "1600"}}, 1500, 1600},
        {{{"PKEXEC_UID", "1700"}, {"SUDO_UID", "1500"}, {"SUDO_GID", "1600"}}, 1700, std::nullopt},
        {{{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, std::nullopt, std::nullopt},
        {{{"SUDO_UID", "12x"}, {"SUDO_GID", "1"}}, std::nullopt, std::nullopt},
        {{{"PKEXEC_UID", ""}}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        setOnly(c.env);
        auto owner = invokingUser();
        ASSERT_EQ(owner.has_value(), c.uid.has_value());
        if (owner) {
            EXPECT_EQ(owner->uid, *c.uid);
            if (c.gid) {
                EXPECT_EQ(owner->gid, *c.gid);
            }
        }
    }
    // Leaves none of the variables set for later tests.
    setOnly({});
}
