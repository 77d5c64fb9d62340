// Registry access: key paths and rights, opens, string and number values with
// their defaults and byte sizes, the shortcuts and the product name.
#include <string.h>

#include <stdexcept>
#include <string>
#include <thread>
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

using OpenFn = long (*)(HKEY, const Char*, uint32_t, bool, HKEY*);
using QueryFn = long (*)(HKEY, const Char*, uint32_t*, void*, uint32_t*);
using SetFn = long (*)(HKEY, const Char*, uint32_t, const void*, uint32_t);
using CloseFn = long (*)(HKEY);

// Records what the library asks the store to open, then opens it.
struct OpenSpy {
  // The store's open piece is a plain function pointer with no room for a context, so the spy
  // keeps its records in function-local statics. They outlive each test, and whoever reads them
  // has to clear them first.
  static std::vector<std::string>& Paths() {
    static std::vector<std::string> p;
    return p;
  }
  static std::vector<uint32_t>& Rights() {
    static std::vector<uint32_t> r;
    return r;
  }
  // Records before forwarding, so an open that then fails still leaves its path. The real piece
  // supplies both the handle and the result, which means the caller gets a key it can use and must
  // close.
  static long Open(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key) {
    Paths().push_back(N(path));
    Rights().push_back(rights);
    return trq::os::real_registry_pieces().open_key(root, path, rights, create, key);
  }
};

class RegistryKeys : public RegistryTest {};

// The root picks both the path prefix and the rights: HKEY_USERS goes below .Default and gets
// 0x20019, HKEY_LOCAL_MACHINE gets 0x2001F.
TEST_F(RegistryKeys, PathsAndRightsFollowTheComponents) {
  const Text p = Product();
  const std::string P = ProductName();
  CleanUpProduct(HKEY_LOCAL_MACHINE);
  CleanUpProduct(HKEY_USERS);
  struct Case {
    HKEY root;
    const Char* keys[4];
    std::string path;
    uint32_t rights;
  };
  const Text empty;
  // Components are joined in order and null ones drop out without leaving an empty segment:
  // product, null, "C", null becomes product\C. With all four null the path ends at the KESTRAND
  // key.
  const Case cases[] = {
      {HKEY_USERS, {p.c_str(), TRQ_TEXT("B"), nullptr, nullptr}, ".Default\\Software\\KESTRAND\\" + P + "\\B", 0x20019},
      {HKEY_LOCAL_MACHINE, {p.c_str(), nullptr, TRQ_TEXT("C"), nullptr}, "Software\\KESTRAND\\" + P + "\\C", 0x2001F},
      {HKEY_LOCAL_MACHINE,
       {p.c_str(), TRQ_TEXT("B"), TRQ_TEXT("C"), TRQ_TEXT("D")},
       "Software\\KESTRAND\\" + P + "\\B\\C\\D",
       0x2001F},
      {HKEY_LOCAL_MACHINE, {nullptr, nullptr, nullptr, nullptr}, "Software\\KESTRAND", 0x2001F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The records are static, so without clearing them the second row would already count two
    // opens and fail the size check.
    OpenSpy::Paths().clear();
    OpenSpy::Rights().clear();
    ScopedRegistryPiece<OpenFn> spy(&trq::os::RegistryPieces::open_key, &OpenSpy::Open);
    HKEY key = nullptr;
    // The second argument, "ignored", must not show up in the recorded path. The flag 1 creates
    // the key, so the open succeeds after the clean-up.
    ASSERT_EQ(TRQOpenRegistryInternal(c.root, TRQ_TEXT("ignored"), c.keys[0], c.keys[1], c.keys[2], c.keys[3], 1, &key),
              0u);
    // This has to stop the test on failure, because indexing an empty vector below would be
    // undefined. It also proves that one call makes exactly one open, even when several parents
    // have to be created.
    ASSERT_EQ(OpenSpy::Paths().size(), 1u);
    EXPECT_EQ(OpenSpy::Paths()[0], c.path);
    EXPECT_EQ(OpenSpy::Rights()[0], c.rights);
    EXPECT_EQ(TRQCloseRegistry(key), 0u);
  }
}

TEST_F(RegistryKeys, MissingKeyFailsUnlessCreatedWithItsParents) {
  CleanUpProduct(HKEY_LOCAL_MACHINE);
  const Text p = Product();
  // A recognisable non-null value shows whether a failed open touches the variable; starting from
  // null could not reveal a reset to null.
  HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
  EXPECT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("A"), TRQ_TEXT("B"), nullptr, 0, &key),
            TRQ_ERR_REG_READ);
  // The number is the line held in the failure record. It tells apart failures that share a code,
  // and it has to be updated here when the library records another line.
  EXPECT_RECORDED("Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry");
  EXPECT_EQ(key, reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234))) << "a failed open leaves the variable";

  // One call with flag 1 creates the product key, A and B together. The later open of the parent
  // alone uses flag 0, so it can succeed only if that parent was really created.
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("A"), TRQ_TEXT("B"), nullptr, 1, &key), 0u);
  EXPECT_EQ(TRQCloseRegistry(key), 0u);
  // The parents exist now, and names compare without regard to case.
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("a"), nullptr, nullptr, 0, &key), 0u);
  EXPECT_EQ(TRQCloseRegistry(key), 0u);
}

TEST_F(RegistryKeys, ArgumentAndCloseFailures) {
  EXPECT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, nullptr, 0, nullptr), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 129, TRQ_ERR_INVALID_ARG, "TRQOpenRegistry");

  {
    // A static member of a local struct converts to the plain function pointer that the piece
    // needs. Any result other than 0 counts as a failed close here.
    struct Refuse {
      static long Close(HKEY) { return 6; }
    };
    ScopedRegistryPiece<CloseFn> piece(&trq::os::RegistryPieces::close_key, &Refuse::Close);
    EXPECT_EQ(TRQCloseRegistry(HKEY_LOCAL_MACHINE), TRQ_ERR_INVALID_ARG);
    EXPECT_RECORDED("Registry", 212, TRQ_ERR_INVALID_ARG, "TRQCloseRegistry");
  }
  {
    // An exception from the store must be caught inside the library and become an error code. The
    // code equals that of a refused close; only the recorded line, 223 against 212, separates the
    // two paths.
    struct Throw {
      static long Close(HKEY) { throw std::runtime_error("close"); }
    };
    ScopedRegistryPiece<CloseFn> piece(&trq::os::RegistryPieces::close_key, &Throw::Close);
    EXPECT_EQ(TRQCloseRegistry(HKEY_LOCAL_MACHINE), TRQ_ERR_INVALID_ARG);
    EXPECT_RECORDED("Registry", 223, TRQ_ERR_INVALID_ARG, "TRQCloseRegistry");
  }
}

// A key of the test's own with a string "Ten" of 10 characters, "Empty",
// "Number" = 42 and "Text" = "42".
class RegistryValues : public RegistryTest {
 protected:
  // A failed ASSERT here leaves SetUp, and googletest then skips the test body but still runs
  // TearDown, possibly with key_ still null. The base set-up comes first, since the later steps
  // work on the store it prepares.
  void SetUp() override {
    RegistryTest::SetUp();
    CleanUpProduct(HKEY_LOCAL_MACHINE);
    ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), nullptr, nullptr, nullptr, 1, &key_), 0u);
    ASSERT_EQ(TRQSetRegistryString(key_, TRQ_TEXT("Ten"), TRQ_TEXT("0123456789"), 1), 0u);
    ASSERT_EQ(TRQSetRegistryString(key_, TRQ_TEXT("Empty"), TRQ_TEXT(""), 1), 0u);
    // "Number" and "Text" hold the same 42 as different kinds, which lets the tests show that a
    // read goes by the stored kind and does not convert.
    ASSERT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("Number"), 42, 1), 0u);
    ASSERT_EQ(TRQSetRegistryString(key_, TRQ_TEXT("Text"), TRQ_TEXT("42"), 1), 0u);
    // Must come last, so that a record left by the preparation cannot be taken for one made by the
    // test.
    trq_test::ClearRecord();
  }
  void TearDown() override {
    EXPECT_EQ(TRQCloseRegistry(key_), 0u);
    RegistryTest::TearDown();
  }
  // Opened by SetUp and closed by TearDown, which expects the close to succeed. A test must
  // therefore not close it itself.
  HKEY key_ = nullptr;
};

TEST_F(RegistryValues, StringReads) {
  // Longer than the 20-byte buffer it is used with, so the default has to be cut.
  const Text forty(40, Char('d'));
  struct Case {
    const char* what;
    const Char* name;
    const Char* defaultValue;
    bool withDestination;
    // Going in, the size is the room in bytes, not in characters; coming back, it is what
    // sizeAfter expects.
    unsigned int byteSize;
    unsigned int code;
    unsigned int sizeAfter;
    std::string textAfter;
    unsigned int line;  // of the record, 0 when none
  };
  // A character takes two bytes and the terminator counts: "0123456789" needs 11 * 2 = 22, so 22
  // fits and 21 does not. A short buffer still reports 22, which lets the caller retry. A null
  // destination asks for the size alone, and the 3 passed in does not matter. A default is cut to
  // fit: 20 bytes hold nine letters and the terminator. With no default the text is empty and the
  // size stays at 64.
  const Case cases[] = {
      {"stored string", TRQ_TEXT("Ten"), TRQ_TEXT("x"), true, 64, 0, 22, "0123456789", 0},
      {"names ignore case", TRQ_TEXT("tEN"), TRQ_TEXT("x"), true, 22, 0, 22, "0123456789", 0},
      {"too small", TRQ_TEXT("Ten"), TRQ_TEXT("x"), true, 10, TRQ_ERR_BUFFER_SHORT, 22, "", 321},
      {"one byte short", TRQ_TEXT("Ten"), TRQ_TEXT("x"), true, 21, TRQ_ERR_BUFFER_SHORT, 22, "", 321},
      {"size only", TRQ_TEXT("Ten"), TRQ_TEXT("x"), false, 3, 0, 22, "", 0},
      {"empty string", TRQ_TEXT("Empty"), TRQ_TEXT("x"), true, 64, 0, 2, "", 0},
      {"missing: default", TRQ_TEXT("Nothing"), TRQ_TEXT("abc"), true, 64, TRQ_ERR_REG_READ, 8, "abc", 327},
      {"missing: default cut", TRQ_TEXT("Nothing"), forty.c_str(), true, 20, TRQ_ERR_REG_READ, 20, "ddddddddd", 327},
      {"number: default", TRQ_TEXT("Number"), TRQ_TEXT("abc"), true, 64, TRQ_ERR_REG_READ, 8, "abc", 327},
      {"number, no default: empty", TRQ_TEXT("Number"), nullptr, true, 64, TRQ_ERR_REG_READ, 64, "", 327},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trq_test::ClearRecord();
    Char buffer[40];
    // Fills the buffer with a marker, so that both a missing terminator and a write past the given
    // size become visible.
    for (Char& ch : buffer) ch = Char('#');
    unsigned int size = c.byteSize;
    EXPECT_EQ(TRQGetRegistryString(key_, c.name, c.defaultValue, c.withDestination ? buffer : nullptr, &size), c.code);
    EXPECT_EQ(size, c.sizeAfter);
    if (c.withDestination) {
      EXPECT_EQ(N(buffer, 40), c.textAfter);
    }
    if (c.line != 0) {
      EXPECT_RECORDED("Registry", c.line, c.code, "TRQGetRegistryString");
    } else {
      EXPECT_EQ(trq_test::LastFailure().line, 1u) << "a success records nothing";
    }
    if (c.withDestination && c.byteSize < sizeof buffer) {
      // Rounds up to the first character wholly outside the given size. For 21 bytes that is 10 +
      // 1 = 11, because character 10 covers bytes 20 and 21 and is half inside; for 20 bytes it is
      // 10.
      EXPECT_EQ(buffer[c.byteSize / 2 + (c.byteSize % 2)], Char('#')) << "nothing written past the byte size";
    }
  }
}

// One byte is half a character, so not even a terminator fits. Only the second character is
// checked, since the first lies partly inside the size.
TEST_F(RegistryValues, ByteSizeOneWritesNoWholeCharacter) {
  Char buffer[2] = {Char('#'), Char('#')};
  unsigned int size = 1;
  EXPECT_EQ(TRQGetRegistryString(key_, TRQ_TEXT("Nothing"), TRQ_TEXT("abc"), buffer, &size), TRQ_ERR_REG_READ);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[1], Char('#'));
  size = 1;
  // A stored value reports the 22 bytes it needs, whereas the default above was cut to the room
  // given and left the size at 1.
  EXPECT_EQ(TRQGetRegistryString(key_, TRQ_TEXT("Ten"), nullptr, buffer, &size), TRQ_ERR_BUFFER_SHORT);
  EXPECT_EQ(size, 22u);
}

TEST_F(RegistryValues, NumberReads) {
  struct Case {
    const Char* name;
    unsigned int code;
    unsigned int value;
  };
  const Case cases[] = {
      {TRQ_TEXT("Number"), 0, 42},
      {TRQ_TEXT("NUMBER"), 0, 42},
      {TRQ_TEXT("Text"), TRQ_ERR_REG_READ, 7},
      {TRQ_TEXT("Nothing"), TRQ_ERR_REG_READ, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.name));
    unsigned int value = 0;
    // The default 7 differs from the initial 0 and from the stored 42, so the result shows where
    // it came from. On failure the default is delivered together with the error code.
    EXPECT_EQ(TRQGetRegistryU32(key_, c.name, 7, &value), c.code);
    EXPECT_EQ(value, c.value);
    if (c.code != 0) EXPECT_RECORDED("Registry", 268, TRQ_ERR_REG_READ, "TRQGetRegistryU32");
  }
  // A REG_DWORD of other than 4 bytes is no number.
  const uint8_t two[2] = {1, 0};
  // Put stores raw bytes under a full path, which allows a size that TRQSetRegistryU32 would not
  // produce.
  ASSERT_EQ(Put(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\" + ProductName(), "Short", trq::os::kKindDword, two, 2), 0);
  const uint8_t eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(Put(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\" + ProductName(), "Long", trq::os::kKindDword, eight, 8), 0);
  for (const Char* name : {TRQ_TEXT("Short"), TRQ_TEXT("Long")}) {
    // Both stored values begin with the byte 1, so a read that ignored the size would not give the
    // default 9.
    unsigned int value = 0;
    EXPECT_EQ(TRQGetRegistryU32(key_, name, 9, &value), TRQ_ERR_REG_READ) << N(name);
    EXPECT_EQ(value, 9u);
  }
}

TEST_F(RegistryValues, UnterminatedStoredStringIsDeliveredTerminated) {
  const Char abc[3] = {Char('a'), Char('b'), Char('c')};
  // Three characters in 6 bytes, with no terminator among them.
  ASSERT_EQ(Put(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\" + ProductName(), "Raw", trq::os::kKindString, abc, 6), 0);
  Char buffer[8];
  unsigned int size = sizeof buffer;
  EXPECT_EQ(TRQGetRegistryString(key_, TRQ_TEXT("Raw"), nullptr, buffer, &size), 0u);
  EXPECT_EQ(N(buffer, 8), "abc");
  // The 6 stored bytes plus 2 for the terminator that the read adds.
  EXPECT_EQ(size, 8u);
  size = 6;  // room for the data, not for the terminator
  EXPECT_EQ(TRQGetRegistryString(key_, TRQ_TEXT("Raw"), nullptr, buffer, &size), TRQ_ERR_BUFFER_SHORT);
  // The reported need includes the added terminator, so a retry with 8 bytes succeeds.
  EXPECT_EQ(size, 8u);
}

TEST_F(RegistryValues, WritesWithAndWithoutTheCreateFlag) {
  unsigned int value = 0;
  // Flag 0 over an existing string: replaced by a number.
  EXPECT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("Text"), 5, 0), 0u);
  EXPECT_EQ(TRQGetRegistryU32(key_, TRQ_TEXT("Text"), 0, &value), 0u);
  EXPECT_EQ(value, 5u);
  // Flag 0 over an existing number: replaced by a string.
  EXPECT_EQ(TRQSetRegistryString(key_, TRQ_TEXT("Number"), TRQ_TEXT("n"), 0), 0u);
  Char buffer[8];
  unsigned int size = sizeof buffer;
  EXPECT_EQ(TRQGetRegistryString(key_, TRQ_TEXT("Number"), nullptr, buffer, &size), 0u);
  EXPECT_EQ(N(buffer, 8), "n");

  // Flag 0 where the value is missing: refused, nothing written.
  EXPECT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("New"), 5, 0), TRQ_ERR_REG_READ);
  EXPECT_RECORDED("Registry", 405, TRQ_ERR_REG_READ, "TRQSetRegistryU32");
  EXPECT_EQ(TRQSetRegistryString(key_, TRQ_TEXT("New"), TRQ_TEXT("s"), 0), TRQ_ERR_REG_READ);
  EXPECT_RECORDED("Registry", 463, TRQ_ERR_REG_READ, "TRQSetRegistryString");
  size = 0;
  // A size-only read succeeds for any stored string, as StringReads shows, so this failure
  // confirms that neither refused write left a string behind.
  EXPECT_EQ(TRQGetRegistryString(key_, TRQ_TEXT("New"), nullptr, nullptr, &size), TRQ_ERR_REG_READ);

  // Flag 1 creates it.
  EXPECT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("New"), 0xFFFFFFFFu, 1), 0u);
  EXPECT_EQ(TRQGetRegistryU32(key_, TRQ_TEXT("new"), 0, &value), 0u);
  // The largest value comes back whole and is not mistaken for an error, because the result code
  // travels separately.
  EXPECT_EQ(value, 0xFFFFFFFFu);

  // Null arguments.
  EXPECT_EQ(TRQSetRegistryU32(key_, nullptr, 1, 1), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 393, TRQ_ERR_INVALID_ARG, "TRQSetRegistryU32");
  EXPECT_EQ(TRQSetRegistryString(key_, TRQ_TEXT("A"), nullptr, 1), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 451, TRQ_ERR_INVALID_ARG, "TRQSetRegistryString");
  EXPECT_EQ(TRQGetRegistryU32(key_, TRQ_TEXT("A"), 1, nullptr), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 255, TRQ_ERR_INVALID_ARG, "TRQGetRegistryU32");
  EXPECT_EQ(TRQGetRegistryString(key_, TRQ_TEXT("A"), nullptr, buffer, nullptr), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 304, TRQ_ERR_INVALID_ARG, "TRQGetRegistryString");
}

TEST_F(RegistryValues, FailedStoreWriteIsReportedAndChangesNothing) {
  struct Refuse {
    // Reports failure without passing the value on, so the store keeps what it had.
    static long Set(HKEY, const Char*, uint32_t, const void*, uint32_t) { return 5; }
  };
  {
    ScopedRegistryPiece<SetFn> piece(&trq::os::RegistryPieces::set_value, &Refuse::Set);
    EXPECT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("Number"), 1, 1), TRQ_ERR_REG_WRITE);
    EXPECT_RECORDED("Registry", 415, TRQ_ERR_REG_WRITE, "TRQSetRegistryU32");
    EXPECT_EQ(TRQSetRegistryString(key_, TRQ_TEXT("Ten"), TRQ_TEXT("x"), 0), TRQ_ERR_REG_WRITE);
    EXPECT_RECORDED("Registry", 473, TRQ_ERR_REG_WRITE, "TRQSetRegistryString");
  }
  unsigned int value = 0;
  EXPECT_EQ(TRQGetRegistryU32(key_, TRQ_TEXT("Number"), 0, &value), 0u);
  // 42 is the value from SetUp, so the refused write of 1 had no effect.
  EXPECT_EQ(value, 42u);
}

TEST_F(RegistryValues, UsersRootHandlesCannotWrite) {
  CleanUpProduct(HKEY_USERS);
  HKEY key = nullptr;
  // Opening and creating below HKEY_USERS succeeds; it is the writes through the handle that fail,
  // even with flag 1.
  ASSERT_EQ(TRQOpenRegistry(HKEY_USERS, Product().c_str(), TRQ_TEXT("B"), nullptr, nullptr, 1, &key), 0u);
  EXPECT_EQ(TRQSetRegistryU32(key, TRQ_TEXT("V"), 1, 1), TRQ_ERR_REG_WRITE);
  EXPECT_RECORDED("Registry", 415, TRQ_ERR_REG_WRITE, "TRQSetRegistryU32");
  EXPECT_EQ(TRQSetRegistryString(key, TRQ_TEXT("V"), TRQ_TEXT("v"), 1), TRQ_ERR_REG_WRITE);
  EXPECT_EQ(TRQCloseRegistry(key), 0u);
  // What the store holds there is readable.
  const uint32_t seven = 7;
  // The value has to be put in through the fixture, since the library's own handle cannot write
  // here. The path spells out the .Default prefix that the shortcut below adds by itself.
  ASSERT_EQ(
      Put(HKEY_USERS, ".Default\\Software\\KESTRAND\\" + ProductName() + "\\B", "V", trq::os::kKindDword, &seven, 4),
      0);
  unsigned int value = 0;
  EXPECT_EQ(TRQGetCommonRegistryU32(HKEY_USERS, Product().c_str(), TRQ_TEXT("B"), nullptr, TRQ_TEXT("V"), 0, &value),
            0u);
  EXPECT_EQ(value, 7u);
}

class RegistryShortcuts : public RegistryTest {};

TEST_F(RegistryShortcuts, ReadsFromAMissingKeyDeliverTheDefault) {
  unsigned int value = 0;
  EXPECT_EQ(TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr,
                                    TRQ_TEXT("DebugLevel"), 4, &value),
            TRQ_ERR_REG_READ);
  EXPECT_EQ(value, 4u);
  // The record names TRQOpenRegistry, not the shortcut: the read opens without creating and
  // reports the failure of that inner call.
  EXPECT_RECORDED("Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry");

  Char buffer[8];
  unsigned int size = 6;  // two characters and the terminator
  EXPECT_EQ(TRQGetCommonRegistryString(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr,
                                       TRQ_TEXT("TOP"), TRQ_TEXT("abcdef"), buffer, &size),
            TRQ_ERR_REG_READ);
  // 6 bytes are three characters, so "abcdef" is cut to "ab" and its terminator, and the size
  // stays at 6.
  EXPECT_EQ(N(buffer, 8), "ab");
  EXPECT_EQ(size, 6u);
  EXPECT_RECORDED("Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry");
}

TEST_F(RegistryShortcuts, WritesCreateTheKeyAndHonourTheValueFlag) {
  CleanUpProduct(HKEY_LOCAL_MACHINE);
  const Text p = Product();
  // The flag governs the value only. The key is created in any case, and then the write of the
  // missing value is refused.
  EXPECT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("COMMON"), TRQ_TEXT("Sub"),
                                       TRQ_TEXT("TOP"), TRQ_TEXT("/opt"), 0),
            TRQ_ERR_REG_READ);
  EXPECT_RECORDED("Registry", 463, TRQ_ERR_REG_READ, "TRQSetRegistryString");
  HKEY key = nullptr;
  // Flag 0 proves that the key is already there. "Sub" goes in as the fourth component here but as
  // the third of the shortcut; both lead to the same path.
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("COMMON"), nullptr, TRQ_TEXT("Sub"), 0, &key), 0u)
      << "the new empty key remains";
  EXPECT_EQ(TRQCloseRegistry(key), 0u);

  EXPECT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("COMMON"), TRQ_TEXT("Sub"),
                                       TRQ_TEXT("TOP"), TRQ_TEXT("/opt"), 1),
            0u);
  EXPECT_EQ(
      TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("COMMON"), nullptr, TRQ_TEXT("LogDateFmt"), 1, 1),
      0u);
  Char buffer[16];
  unsigned int size = sizeof buffer;
  EXPECT_EQ(TRQGetCommonRegistryString(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("common"), TRQ_TEXT("SUB"),
                                       TRQ_TEXT("top"), nullptr, buffer, &size),
            0u);
  EXPECT_EQ(N(buffer, 16), "/opt");
  // "/opt" has four characters and a terminator, 5 * 2 = 10 bytes.
  EXPECT_EQ(size, 10u);
  unsigned int value = 0;
  EXPECT_EQ(TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("COMMON"), nullptr, TRQ_TEXT("LogDateFmt"),
                                    0, &value),
            0u);
  EXPECT_EQ(value, 1u);
  // A missing value in an existing key: the read's own failure.
  EXPECT_EQ(TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("COMMON"), nullptr, TRQ_TEXT("DebugLevel"),
                                    4, &value),
            TRQ_ERR_REG_READ);
  EXPECT_EQ(value, 4u);
  EXPECT_RECORDED("Registry", 268, TRQ_ERR_REG_READ, "TRQGetRegistryU32");
}

TEST_F(RegistryShortcuts, ComponentsAreKeyOneTwoAndFour) {
  CleanUpProduct(HKEY_LOCAL_MACHINE);
  OpenSpy::Paths().clear();
  ScopedRegistryPiece<OpenFn> spy(&trq::os::RegistryPieces::open_key, &OpenSpy::Open);
  unsigned int value = 0;
  // The results are ignored on purpose: only the paths matter, and the spy records them even when
  // the open fails.
  TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr, TRQ_TEXT("V"), 0, &value);
  TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, Product().c_str(), nullptr, TRQ_TEXT("X"), TRQ_TEXT("V"), 0, &value);
  ASSERT_EQ(OpenSpy::Paths().size(), 2u);
  EXPECT_EQ(OpenSpy::Paths()[0], "Software\\KESTRAND\\" + ProductName() + "\\COMMON");
  EXPECT_EQ(OpenSpy::Paths()[1], "Software\\KESTRAND\\" + ProductName() + "\\X");
}

TEST_F(RegistryShortcuts, ArgumentFailures) {
  unsigned int value = 0, size = 0;
  // Null components are legal, so it is the null value name that is refused here. The next call
  // has a name but no destination and ends at the same recorded line.
  EXPECT_EQ(TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, nullptr, 0, &value),
            TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 512, TRQ_ERR_INVALID_ARG, "TRQGetCommonRegistryU32");
  EXPECT_EQ(TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, TRQ_TEXT("V"), 0, nullptr),
            TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 512, TRQ_ERR_INVALID_ARG, "TRQGetCommonRegistryU32");
  EXPECT_EQ(TRQGetCommonRegistryString(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size),
            TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 564, TRQ_ERR_INVALID_ARG, "TRQGetCommonRegistryString");
  EXPECT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, nullptr, 0, 1), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 613, TRQ_ERR_INVALID_ARG, "TRQSetCommonRegistryU32");
  EXPECT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, TRQ_TEXT("V"), nullptr, 1),
            TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 665, TRQ_ERR_INVALID_ARG, "TRQSetCommonRegistryString");
  EXPECT_EQ(TRQGetProductName(nullptr, 4), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 711, TRQ_ERR_INVALID_ARG, "TRQGetProductName");
  Char buffer[4];
  // The buffer is valid this time; a capacity of 0 alone is enough to be refused.
  EXPECT_EQ(TRQGetProductName(buffer, 0), TRQ_ERR_INVALID_ARG);
  EXPECT_RECORDED("Registry", 711, TRQ_ERR_INVALID_ARG, "TRQGetProductName");
}

TEST_F(RegistryShortcuts, ThreadsShareTheStore) {
  CleanUpProduct(HKEY_LOCAL_MACHINE);
  const Text p = Product();
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  // One slot per thread, so the counts need no lock; they are read only after the joins.
  int failures[kThreads] = {0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the threads are joined.
    threads.emplace_back([&, t] {
      Text name = W("T" + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        unsigned int value = 0;
        // Each thread has a value name of its own under one shared key, so it must read back
        // exactly what it wrote. A failed write skips the read, and the default 99 lies outside
        // the rounds 0 to 24, so it cannot pass for a match.
        if (TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("COMMON"), nullptr, name.c_str(),
                                    static_cast<unsigned>(i), 1) != 0 ||
            TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, p.c_str(), TRQ_TEXT("COMMON"), nullptr, name.c_str(), 99,
                                    &value) != 0 ||
            value != static_cast<unsigned>(i))
          ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

class ProductName : public RegistryTest {
 protected:
  // Flag 1 creates key and value as needed. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  static void Store(const Char* name) {
    ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, TRQ_TEXT("QuorinProductInfo"), nullptr, nullptr,
                                         TRQ_TEXT("Product_Name"), name, 1),
              0u);
  }
  // The capacity counts characters, unlike the byte sizes of the string reads. One marker is kept
  // beyond it so that callers can check for an overrun. EXPECT is used because a googletest ASSERT
  // cannot return from a function with a result.
  static std::vector<Char> Get(unsigned int capacity) {
    std::vector<Char> out(capacity + 1, Char('#'));
    EXPECT_EQ(TRQGetProductName(out.data(), capacity), 0u);
    return out;
  }
};

TEST_F(ProductName, WithoutTheKeyItIsTesvorPaddedWithTerminators) {
  std::vector<Char> name = Get(20);
  EXPECT_EQ(N(name.data(), 20), "TESVOR");
  // The six letters take 0 to 5; the rest up to the capacity must be terminators, not leftover
  // markers.
  for (size_t i = 6; i < 20; ++i) EXPECT_EQ(name[i], 0) << i;
  EXPECT_EQ(name[20], Char('#'));
  // The call itself returns 0, yet the failed open inside it stays in the record.
  EXPECT_RECORDED("Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry");
}

TEST_F(ProductName, StoredValuesAndTheirDefaults) {
  HKEY key = nullptr;
  // Creates the key without a value. That is a different case from a missing key and gives a
  // different name, "VEXO" and not "TESVOR".
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, TRQ_TEXT("QuorinProductInfo"), nullptr, nullptr, nullptr, 1, &key), 0u);
  TRQCloseRegistry(key);
  EXPECT_EQ(N(Get(16).data(), 16), "VEXO");
  EXPECT_RECORDED("Registry", 327, TRQ_ERR_REG_READ, "TRQGetRegistryString");

  Store(TRQ_TEXT("ABC"));
  EXPECT_EQ(N(Get(16).data(), 16), "ABC");

  Store(TRQ_TEXT("FIVES"));
  std::vector<Char> cut = Get(3);
  EXPECT_EQ(N(cut.data(), 3), "FIV");
  EXPECT_EQ(cut[3], Char('#')) << "cut to the capacity, unterminated, nothing beyond";

  // 15 letters and a terminator are the longest name that gets through and 16 letters are refused,
  // so the limit is 16 characters with the terminator, however large the caller's buffer is.
  Store(TRQ_TEXT("FIFTEEN-LETTERS"));
  EXPECT_EQ(N(Get(32).data(), 32), "FIFTEEN-LETTERS");
  Store(TRQ_TEXT("SIXTEEN-LETTERS!"));
  std::vector<Char> tooLong = Get(32);
  // Get has already checked that the call returned 0, so the caller sees success with an empty
  // name, and only the record tells of the short buffer.
  EXPECT_EQ(tooLong[0], 0) << "a name too long for its buffer gives the empty name";
  EXPECT_RECORDED("Registry", 321, TRQ_ERR_BUFFER_SHORT, "TRQGetRegistryString");
}

}  // namespace
