// Path joining and the configured top and log directories.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "os/os.h"
#include "registry_fixture.h"
#include "test_support.h"

namespace {

using trq_test::Char;
using trq_test::N;
using trq_test::RegistryTest;
using trq_test::ScopedRegistryPiece;
using trq_test::Text;
using trq_test::W;

// Exercises the joining of paths in caller-supplied buffers, then the directories that the library
// derives from registry values. The CatDir tests need no registry, while the Directories fixture
// first cleans the keys it uses and then writes TOP and Folder through the library's own setters.
// Most failures are checked twice, by the returned code and by the error recorded with its unit
// and operation. The last test also replaces the registry's open and close functions to balance
// the handles.
TEST(CatDir, JoinsWithinTheCapacity) {
  struct Case {
    const char* path;
    const char* piece;  // "<null>" for a null piece
    unsigned int capacity;
    const char* expected;
    unsigned int code;
  };
  const Case cases[] = {
      {"C:\\A", "B", 260, "C:\\A\\B", 0},
      {"C:\\A\\", "B", 260, "C:\\A\\B", 0},
      {"C:/A/", "B", 260, "C:/A/B", 0},
      {"/opt/prod", "LOG\\ALM", 260, "/opt/prod\\LOG\\ALM", 0},
      {"ABCDE", "FGHI", 10, "ABCDE\\FGH", TRQ_ERR_BUFFER_SHORT},
      {"ABCDE", "FGHI", 11, "ABCDE\\FGHI", 0},
      {"ABCDE", "<null>", 11, "ABCDE", 0},
      {"ABCDE", "", 11, "ABCDE\\", 0},
      {"ABCDE\\", "", 11, "ABCDE\\", 0},
      {"ABCDE", "", 6, "ABCDE", TRQ_ERR_BUFFER_SHORT},
      {"", "LOG", 260, "LOG", 0},  // an empty path gets no leading separator
      {"", "", 260, "", 0},
      {"", "AB", 1, "", TRQ_ERR_BUFFER_SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.piece + " in " + std::to_string(c.capacity));
    trq_test::ClearRecord();
    // One element more than the capacity, all '#', so that the last one is a guard that a write
    // past the end would change.
    std::vector<Char> path(c.capacity + 1, Char('#'));
    Text given = W(c.path);
    std::copy(given.begin(), given.end(), path.begin());
    path[given.size()] = 0;
    Text piece = W(c.piece);
    // A null piece and an empty one differ: null leaves "ABCDE" as it is, while an empty piece
    // still adds the separator and gives "ABCDE\".
    bool nullPiece = std::string(c.piece) == "<null>";
    EXPECT_EQ(TRQCatDir(path.data(), nullPiece ? nullptr : piece.c_str(), c.capacity), c.code);
    // The capacity counts the terminator. "ABCDE\FGHI" has 10 characters and needs 11; with 10 the
    // result is cut to the 9 characters "ABCDE\FGH" and the call reports the shortage.
    EXPECT_EQ(N(path.data(), c.capacity), c.expected);
    EXPECT_EQ(path[c.capacity], Char('#')) << "nothing written past the capacity";
    if (c.code != 0) EXPECT_RECORDED("GetDir", 244, TRQ_ERR_BUFFER_SHORT, "TRQCatDir");
  }
}

TEST(CatDir, RefusesANullPathOrNoCapacity) {
  Char path[8] = {0};
  EXPECT_EQ(TRQCatDir(nullptr, TRQ_TEXT("B"), 8), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("GetDir", 225, TRQ_ERR_INVALID_ARG, "TRQCatDir");
  EXPECT_EQ(TRQCatDir(path, TRQ_TEXT("B"), 0), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("GetDir", 225, TRQ_ERR_INVALID_ARG, "TRQCatDir");
}

TEST(CatDir, UnterminatedPathIsReadNoFurtherThanItsCapacity) {
  // All five elements are letters, with no terminator. The expected "ABCD" shows that the last
  // element is given up to the terminator.
  Char path[5] = {Char('A'), Char('B'), Char('C'), Char('D'), Char('E')};
  EXPECT_EQ(TRQCatDir(path, TRQ_TEXT("F"), 5), TRQ_ERR_BUFFER_SHORT);
  EXPECT_EQ(N(path, 5), "ABCD");
}

// A product of the test's own with its COMMON key, and a log name of the
// test's own below TESVOR\COMMON.
class Directories : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    CleanUpProduct(HKEY_LOCAL_MACHINE);
    log_ = Text(TRQ_TEXT("ALM")) + Product();
    // Folder lies below TESVOR, not below the test's product, so cleaning up the product does not
    // cover it and this key needs its own call.
    CleanUpKey(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\TESVOR\\COMMON\\" + N(log_));
  }
  void SetTop(const Text& top) {
    ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr,
                                         TRQ_TEXT("TOP"), top.c_str(), 1),
              0u);
  }
  void SetFolder(const Text& folder) {
    ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), log_.c_str(),
                                         TRQ_TEXT("Folder"), folder.c_str(), 1),
              0u);
  }
  void CreateLogKey() {
    HKEY key = nullptr;
    // Only the existence of the key matters here, so it is created without a value and its handle
    // is closed at once.
    ASSERT_EQ(
        TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr, log_.c_str(), 1, &key), 0u);
    TRQCloseRegistry(key);
  }
  Text log_;
};

TEST_F(Directories, TopDirectory) {
  SetTop(W("D:\\Prod"));
  Char dir[260];
  EXPECT_EQ(TRQGetVXTopDir(Product().c_str(), dir, 260), 0u);
  EXPECT_EQ(N(dir, 260), "D:\\Prod");

  EXPECT_EQ(TRQGetVXTopDir(TRQ_TEXT("NoSuchProduct"), dir, 260), TRQ_ERR_REG_READ);
  // The buffer held "D:\Prod" from the call before, so this shows that a failed lookup empties it
  // rather than leaving the old directory.
  EXPECT_EQ(dir[0], 0);
  EXPECT_RECORDED("Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry");

  EXPECT_EQ(TRQGetVXTopDir(Product().c_str(), nullptr, 260), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("GetDir", 185, TRQ_ERR_INVALID_ARG, "TRQGetVXTopDir");
  EXPECT_EQ(TRQGetVXTopDir(Product().c_str(), dir, 0), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("GetDir", 185, TRQ_ERR_INVALID_ARG, "TRQGetVXTopDir");
}

TEST_F(Directories, TopDirectoryFitsInHalfTheCapacity) {
  Char dir[260];
  // With its terminator a top directory of 129 characters takes 130, exactly half of 260. One
  // character more makes 131 and is refused, although the buffer itself could hold it.
  SetTop(Text(129, Char('t')));
  EXPECT_EQ(TRQGetVXTopDir(Product().c_str(), dir, 260), 0u);
  EXPECT_EQ(N(dir, 260).size(), 129u);
  SetTop(Text(130, Char('t')));
  EXPECT_EQ(TRQGetVXTopDir(Product().c_str(), dir, 260), TRQ_ERR_BUFFER_SHORT);
  EXPECT_RECORDED("Registry", 321, TRQ_ERR_BUFFER_SHORT, "TRQGetRegistryString");
}

TEST_F(Directories, LogDirectoryJoinsTopAndFolder) {
  Char dir[260];
  SetTop(W("D:\\Prod"));
  EXPECT_EQ(TRQGetLogDir(Product().c_str(), log_.c_str(), dir, 260), 0u);
  EXPECT_EQ(N(dir, 260), "D:\\Prod\\LOG\\" + N(log_));
  // The call succeeded, yet the failed open of the Folder key stays recorded. A record alone
  // therefore does not mean that the call failed.
  EXPECT_RECORDED("Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry");  // no Folder key: the default

  SetTop(W("C:\\Prod\\"));
  SetFolder(W("LOGS\\ALM"));
  EXPECT_EQ(TRQGetLogDir(Product().c_str(), log_.c_str(), dir, 260), 0u);
  EXPECT_EQ(N(dir, 260), "C:\\Prod\\LOGS\\ALM");

  // A folder that is a full path is still appended.
  SetFolder(W("/var/log/alm"));
  EXPECT_EQ(TRQGetLogDir(Product().c_str(), log_.c_str(), dir, 260), 0u);
  EXPECT_EQ(N(dir, 260), "C:\\Prod\\/var/log/alm");

  // Too long for the capacity.
  EXPECT_EQ(TRQGetLogDir(Product().c_str(), log_.c_str(), dir, 20), TRQ_ERR_BUFFER_SHORT);
  // "C:\Prod\" has 8 characters and "/var/log/alm" has 12. With the terminator that makes 21, one
  // more than the capacity of 20.
  EXPECT_RECORDED("GetDir", 244, TRQ_ERR_BUFFER_SHORT, "TRQCatDir");
}

TEST_F(Directories, LogDirectoryFailures) {
  Char dir[260];
  // A visible character in front, so that the check for an empty result proves that the failing
  // call wrote the terminator.
  dir[0] = Char('#');
  EXPECT_EQ(TRQGetLogDir(Product().c_str(), log_.c_str(), dir, 260), TRQ_ERR_REG_READ) << "no TOP";
  EXPECT_EQ(dir[0], 0);
  SetTop(W("D:\\Prod"));
  struct Case {
    Char* destination;
    unsigned int capacity;
    bool nullName;
    size_t nameLength;
  };
  // Each row breaks one condition only: null destination, zero capacity, null name, and a name of
  // 256 characters, one over the longest accepted.
  const Case cases[] = {{nullptr, 260, false, 3}, {dir, 0, false, 3}, {dir, 260, true, 0}, {dir, 260, false, 256}};
  for (const Case& c : cases) {
    Text name(c.nameLength, Char('n'));
    EXPECT_EQ(TRQGetLogDir(Product().c_str(), c.nullName ? nullptr : name.c_str(), c.destination, c.capacity),
              TRQ_ERR_INVALID_ARG);
    EXPECT_RECORDED("GetDir", 119, TRQ_ERR_INVALID_ARG, "TRQGetLogDir");
  }
  // A name of 255 characters is still a log name.
  EXPECT_EQ(TRQGetLogDir(Product().c_str(), Text(255, Char('n')).c_str(), dir, 260), TRQ_ERR_BUFFER_SHORT)
      << "its directory does not fit 260";
  // Without a Folder value the directory is "D:\Prod" (7), a separator, "LOG\" (4) and the name
  // (255), 267 characters in all. The failure thus comes from the join and not from the check of
  // the name.
  EXPECT_RECORDED("GetDir", 244, TRQ_ERR_BUFFER_SHORT, "TRQCatDir");

  // A Folder value too long for its buffer: the read's failure, no directory.
  SetFolder(Text(260, Char('f')));
  EXPECT_EQ(TRQGetLogDir(Product().c_str(), log_.c_str(), dir, 260), TRQ_ERR_BUFFER_SHORT);
  EXPECT_EQ(dir[0], 0);
  EXPECT_RECORDED("Registry", 321, TRQ_ERR_BUFFER_SHORT, "TRQGetRegistryString");
}

TEST_F(Directories, FolderIsReadBelowTesvorWhateverTheProduct) {
  Char dir[260];
  SetTop(W("X:\\Other"));
  SetFolder(W("F"));
  // The log has no key below the product here, and TRQGetLogDir does not ask for one;
  // TRQLogGetLogDir does.
  EXPECT_EQ(TRQGetLogDir(Product().c_str(), log_.c_str(), dir, 260), 0u);
  EXPECT_EQ(N(dir, 260), "X:\\Other\\F");
}

// Counts the handles that the store gives out and takes back.
struct HandleCount {
  // The replacements are plain function pointers and can capture nothing, so the count they share
  // lives in a static.
  static int& Open() {
    static int n = 0;
    return n;
  }
  static long CountOpen(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key) {
    long status = trq::os::real_registry_pieces().open_key(root, path, rights, create, key);
    // A failed open gives out no handle that would have to be closed, so only successes count.
    if (status == 0) ++Open();
    return status;
  }
  static long CountClose(HKEY key) {
    --Open();
    return trq::os::real_registry_pieces().close_key(key);
  }
};

TEST_F(Directories, ConfiguredLogNeedsItsKeyBelowTheProduct) {
  Char dir[260];
  SetTop(W("D:\\Prod"));
  // TOP is set, so the missing log key is the only reason for this failure.
  EXPECT_EQ(TRQLogGetLogDir(Product().c_str(), log_.c_str(), dir, 260), TRQ_ERR_REG_READ);
  EXPECT_RECORDED("GetDir", 69, TRQ_ERR_REG_READ, "TRQLogGetLogDir");

  CreateLogKey();
  // Reset after CreateLogKey and before the replacements go in, so that only the handles of the
  // lookup below are counted.
  HandleCount::Open() = 0;
  using OpenFn = long (*)(HKEY, const Char*, uint32_t, bool, HKEY*);
  using CloseFn = long (*)(HKEY);
  ScopedRegistryPiece<OpenFn> open(&trq::os::RegistryPieces::open_key, &HandleCount::CountOpen);
  ScopedRegistryPiece<CloseFn> close(&trq::os::RegistryPieces::close_key, &HandleCount::CountClose);
  EXPECT_EQ(TRQLogGetLogDir(Product().c_str(), log_.c_str(), dir, 260), 0u);
  EXPECT_EQ(N(dir, 260), "D:\\Prod\\LOG\\" + N(log_));
  EXPECT_EQ(HandleCount::Open(), 0) << "every key opened is closed again";
}

}  // namespace
