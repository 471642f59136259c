/*
 * Checks how file names and the temporary directory are turned into paths, and what creating a
 * file does to the disk, then the application name. The fixture gives each file test a fresh
 * directory through TMPDIR, which Dir::TempDir reads anew on each call, so tests do not see each
 * other's files.
 */
#include "qorcore/filesupport/File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "qorcore/config/Application.h"

namespace {

using qorcore::UTF16String;
using namespace qorcore::filesupport;

// lstat examines a symbolic link itself, so a link counts as existing even when its target does
// not.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Each test runs with TMPDIR pointing at a fresh directory of its own.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) mOldTmp = old;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/qorcore-filetest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    mDir = pattern;
    ::setenv("TMPDIR", mDir.c_str(), 1);
  }
  void TearDown() override {
    if (mOldTmp) {
      ::setenv("TMPDIR", mOldTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::string cmd = "rm -rf '" + mDir + "'";
    (void)std::system(cmd.c_str());
  }

  // Empty when TMPDIR was not set, which differs from set to an empty string; TearDown restores
  // either state.
  std::optional<std::string> mOldTmp;
  std::string mDir;
};

TEST_F(FileTest, TempDirFollowsTMPDIR) {
  EXPECT_EQ(Dir::TempDir().Path(), mDir);
  ::setenv("TMPDIR", (mDir + "/").c_str(), 1);
  // The trailing slash is dropped, so joining a name never yields a double slash.
  EXPECT_EQ(Dir::TempDir().Path(), mDir);
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(Dir::TempDir().Path(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(Dir::TempDir().Path(), "/tmp");
}

TEST_F(FileTest, CreateMakesAnEmptyPrivateFileAndKeepsAnExistingOne) {
  const File file(Dir::TempDir(), u"brisel.rpc.test.log", true);
  EXPECT_EQ(file.FullPathMultiByte(), mDir + "/brisel.rpc.test.log");
  struct stat st;
  ASSERT_EQ(::stat(file.FullPathMultiByte().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  { std::ofstream(file.FullPathMultiByte()) << "abc"; }
  // The stream above was a temporary and is closed by now, so its three bytes are in the file.
  // Opening with create again must not truncate them.
  const File again(Dir::TempDir(), u"brisel.rpc.test.log", true);
  ASSERT_EQ(::stat(again.FullPathMultiByte().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);

  const File notCreated(Dir::TempDir(), u"absent.log", false);
  EXPECT_FALSE(Exists(notCreated.FullPathMultiByte()));
}

TEST_F(FileTest, NameIsUTF8AndStaysInsideTheDirectory) {
  const File file(Dir(mDir), u"caf\u00E9/../x", false);
  // Each slash becomes an underscore, which leaves ".." as mere characters within a single name;
  // U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(file.FullPathMultiByte(), mDir + "/caf\xC3\xA9_.._x");
}

TEST_F(FileTest, NameNeverNamesTheDirectoryOrItsParent) {
  // The empty name, "." and ".." gain an underscore at the end; "..." and ".x" are ordinary names
  // and stay as they are.
  const struct {
    const char16_t* name;
    const char* expected;
  } cases[] = {{u"", "/_"}, {u".", "/._"}, {u"..", "/.._"}, {u"...", "/..."}, {u".x", "/.x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(File(Dir(mDir), c.name, false).FullPathMultiByte(), mDir + c.expected);
  }
}

TEST_F(FileTest, CreateNeverFollowsASymbolicLink) {
  const std::string target = mDir + "/target";
  ASSERT_EQ(::symlink(target.c_str(), (mDir + "/link.log").c_str()), 0);
  // The link dangles, so an open that followed it would create the target.
  const File file(Dir(mDir), u"link.log", true);
  EXPECT_FALSE(Exists(target));
}

TEST_F(FileTest, CreateTempFileIsUniqueAndPrivate) {
  const std::string a = CreateTempFile("qortest.");
  const std::string b = CreateTempFile("qortest.");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(a.rfind(mDir + "/qortest.", 0), 0u) << a;
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ApplicationTest, DefaultIsTheExecutableNameAndCanBeSet) {
  const UTF16String original = qorcore::config::GetApplicationName();
  // Holds only while the test binary has this name and no earlier test has left another one set.
  EXPECT_EQ(original, UTF16String(u"qorcore_tests"));
  qorcore::config::SetApplicationName(u"Other App");
  EXPECT_EQ(qorcore::config::GetApplicationName(), UTF16String(u"Other App"));
  qorcore::config::SetApplicationName(original);
}

}  // namespace
