// Opening a log by product key and log name: the directory comes from the
// registry ("TOP" of the product, "Folder" of the log), and a failure to
// resolve it is passed through by TRQOpenLog2 and turned into
// TRQ_ERR_INVALID_ARG by TRQOpenLog.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "log_read_fixture.h"
#include "registry_fixture.h"

namespace trq_test {
namespace {

const long kApr2 = 1522627200;  // 2018/04/02 00:00:00 UTC

class LogOpen : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    CleanUpProduct(HKEY_LOCAL_MACHINE);
    log_ = "ALM" + ProductName();
    CleanUpKey(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\TESVOR\\COMMON\\" + log_);
  }
  void SetTop(const Text& top) {
    ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr,
                                         TRQ_TEXT("TOP"), top.c_str(), 1),
              0u);
  }
  void SetFolder(const std::string& folder) {
    ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), W(log_).c_str(),
                                         TRQ_TEXT("Folder"), W(folder).c_str(), 1),
              0u);
  }
  // Two records in the log's file below the top directory.
  void WriteLog(const fs::path& relative) {
    fs::create_directories(top_.path() / relative);
    std::ofstream out(top_.path() / relative / (log_ + "1-20180402.log"), std::ios::binary);
    out << Lines({RecordText(kApr2, "first"), RecordText(kApr2 + 1, "second")});
  }
  // A cursor whose every byte shows whether an open touched it.
  static void Scribble(TRQLogPointer* cursor) {
    memset(cursor, 0x5A, sizeof *cursor);
    cursor->isOpen = 0;
  }
  static std::string Current(const TRQLogPointer& cursor) {
    Char text[200];
    unsigned int length = 200;
    return TRQGetLog(&cursor, text, &length) == 0 ? N(text, length) : std::string("(none)");
  }

  TempDir top_;
  std::string log_;
};

TEST_F(LogOpen, DirectoryComesFromTopAndFolder) {
  const Text top = PathText(top_.path());
  struct Case {
    const char* what;
    Text top;
    const char* folder;  // null: no Folder value
    const char* where;   // the files' place below the top directory
    Text dir;            // the cursor's logDir
  } cases[] = {
      {"default folder", top, nullptr, "LOG/ALM", top + W("\\LOG\\" + log_ + "\\")},
      {"top ending in a separator", top + Char('/'), nullptr, "LOG/ALM", top + W("/LOG\\" + log_ + "\\")},
      {"folder of the log", top, "LOGS\\Alarms", "LOGS/Alarms", top + W("\\LOGS\\Alarms\\")},
      {"folder ending in a separator", top, "Other/", "Other", top + W("\\Other/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetTop(c.top);
    if (c.folder != nullptr) SetFolder(c.folder);
    std::string where = c.where;
    if (where == "LOG/ALM") where = "LOG/" + log_;
    WriteLog(where);
    for (auto open : {&TRQOpenLog, &TRQOpenLog2}) {
      TRQLogPointer cursor;
      Scribble(&cursor);
      ASSERT_EQ(open(Product().c_str(), W(log_).c_str(), &cursor), 0u);
      EXPECT_EQ(N(cursor.logDir, 260), N(c.dir));
      EXPECT_EQ(N(cursor.logName, 32), log_);
      EXPECT_EQ(Current(cursor), RecordText(kApr2, "first"));
      EXPECT_EQ(TRQSeekLog(TRQ_SEEK_LAST, 0, 0, &cursor), 0u);
      EXPECT_EQ(Current(cursor), RecordText(kApr2 + 1, "second"));
      EXPECT_EQ(TRQCloseLog(&cursor), 0u);
    }
    fs::remove_all(top_.path() / where);
    DeleteKey(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\TESVOR\\COMMON\\" + log_);
  }
}

// The folder is read below TESVOR whatever the product: a Folder value below
// the product's own key is not looked at.
TEST_F(LogOpen, FolderIsReadBelowTesvorOnly) {
  SetTop(PathText(top_.path()));
  ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), W(log_).c_str(),
                                       TRQ_TEXT("Folder"), TRQ_TEXT("Elsewhere"), 1),
            0u);
  WriteLog("LOG/" + log_);
  TRQLogPointer cursor;
  ASSERT_EQ(TRQOpenLog(Product().c_str(), W(log_).c_str(), &cursor), 0u);
  EXPECT_EQ(Current(cursor), RecordText(kApr2, "first"));
  EXPECT_EQ(TRQCloseLog(&cursor), 0u);
}

TEST_F(LogOpen, FailuresToResolveTheDirectory) {
  struct Case {
    const char* what;
    bool product_key;  // the product's COMMON key exists
    Text top;          // "TOP", when the key exists; empty: no value
    const char* unit;
    unsigned int line;
    unsigned int code;
    const char* operation;
  } cases[] = {
      {"no product key", false, Text(), "Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry"},
      {"no TOP value", true, Text(), "Registry", 327, TRQ_ERR_REG_READ, "TRQGetRegistryString"},
      {"TOP too long", true, W(std::string(130, 't')), "Registry", 321, TRQ_ERR_BUFFER_SHORT, "TRQGetRegistryString"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKey(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\" + ProductName());
    if (c.product_key) {
      HKEY key = nullptr;
      ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr, nullptr, 1, &key),
                0u);
      TRQCloseRegistry(key);
      if (!c.top.empty()) SetTop(c.top);
    }
    TRQLogPointer cursor;
    Scribble(&cursor);
    EXPECT_EQ(TRQOpenLog2(Product().c_str(), W(log_).c_str(), &cursor), c.code);
    EXPECT_RECORDED(c.unit, c.line, c.code, c.operation);
    EXPECT_EQ(cursor.isOpen, 0);
    EXPECT_EQ(cursor.curLine, 0x5A5A5A5A);

    ClearRecord();
    EXPECT_EQ(TRQOpenLog(Product().c_str(), W(log_).c_str(), &cursor), TRQ_ERR_INVALID_ARG);
    EXPECT_RECORDED("LogRead", 67, TRQ_ERR_INVALID_ARG, "TRQOpenLog");
    EXPECT_EQ(cursor.isOpen, 0);
    EXPECT_EQ(cursor.curLine, 0x5A5A5A5A);
  }
}

// A directory that resolves but holds no file: the cursor is open, and
// TRQOpenLog still reports its own failure.
TEST_F(LogOpen, ResolvedDirectoryWithoutFiles) {
  SetTop(PathText(top_.path()));
  TRQLogPointer cursor;
  Scribble(&cursor);
  EXPECT_EQ(TRQOpenLog2(Product().c_str(), W(log_).c_str(), &cursor), TRQ_ERR_NOT_FOUND);
  EXPECT_RECORDED("LogRead", 1181, TRQ_ERR_NOT_FOUND, "SearchFirstFile");
  EXPECT_EQ(cursor.isOpen, 1);
  EXPECT_EQ(TRQCloseLog(&cursor), 0u);

  Scribble(&cursor);
  EXPECT_EQ(TRQOpenLog(Product().c_str(), W(log_).c_str(), &cursor), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("LogRead", 67, TRQ_ERR_INVALID_ARG, "TRQOpenLog");
  EXPECT_EQ(cursor.isOpen, 1);
  EXPECT_EQ(Current(cursor), "(none)");
  EXPECT_EQ(TRQCloseLog(&cursor), 0u);

  // The files that appear later are found by the next open.
  WriteLog("LOG/" + log_);
  ASSERT_EQ(TRQOpenLog(Product().c_str(), W(log_).c_str(), &cursor), 0u);
  EXPECT_EQ(Current(cursor), RecordText(kApr2, "first"));
  EXPECT_EQ(TRQCloseLog(&cursor), 0u);
}

}  // namespace
}  // namespace trq_test
