// The messages with which trqlog and trqlogd explain a log directory that
// cannot be resolved, and the default product both of them read. Each case
// builds its registry store in a temporary directory; trqlog itself is run
// on the same store where the store's state alone makes the case.
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "child_process.h"
#include "common/log_config.h"
#include "os/os.h"
#include "os/store_tools.h"
#include "os_pieces.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

using trq_test::TempDir;
using trq_test::W;
using trq_tools::LogLookup;

// The same key in two spellings: kCommon is the path below HKEY_LOCAL_MACHINE that Put() takes,
// kCommonKey is the form with the root in front that the messages show. Change one and the other
// must follow, or the expected texts no longer name the key the case wrote.
constexpr char kCommon[] = "Software\\KESTRAND\\VEXO\\COMMON";
constexpr char kCommonKey[] = "HKLM\\Software\\KESTRAND\\VEXO\\COMMON";

// A store of its own in a temporary directory (TRQ_REGISTRY), put back at
// the end.
class StoreCase : public ::testing::Test {
 public:
  // Only the variable is set here; no store file is written. A case that never calls Put()
  // therefore runs on a path with nothing at it, which is what the "no_store" product case relies
  // on.
  void SetUp() override {
    const char* previous = getenv("TRQ_REGISTRY");
    // Copied into a string because the setenv in UseStore may invalidate the pointer that getenv
    // returned.
    if (previous != nullptr) previous_ = previous;
    // Kept apart from the text so that a variable set to the empty string is put back as empty,
    // and one that was unset is unset again.
    had_previous_ = previous != nullptr;
    UseStore(store());
  }
  void TearDown() override {
    if (had_previous_) {
      setenv("TRQ_REGISTRY", previous_.c_str(), 1);
    } else {
      unsetenv("TRQ_REGISTRY");
    }
  }

  std::string store() const { return temp_.native() + "/registry.db"; }
  std::string top() const { return temp_.native() + "/top"; }
  // Moves the environment only: store() still returns registry.db afterwards. That is why the case
  // that uses another path expects the literal "/no-such.db" and not "<STORE>".
  void UseStore(const std::string& path) const { setenv("TRQ_REGISTRY", path.c_str(), 1); }

  // Writes a string value straight through the store.
  static void Put(const std::string& key, const std::string& name, const std::string& data) {
    HKEY handle = nullptr;
    // The open creates a missing key, so Put() with an empty name leaves a key that exists but has
    // no value. A failed ASSERT ends Put() alone; the build function that called it goes on.
    ASSERT_EQ(trq::os::StoreOpenKey(HKEY_LOCAL_MACHINE, W(key).c_str(), 0x2001F, true, &handle), trq::os::kStoreOk);
    trq_test::Text text = W(data);
    if (!name.empty()) {
      // The size is in bytes and counts the terminating zero: "1" is stored as 2 *
      // sizeof(TRQ_WCHAR). EXPECT rather than ASSERT, so that a failure still reaches the close
      // below.
      EXPECT_EQ(trq::os::StoreSetValue(handle, W(name).c_str(), trq::os::kKindString, text.c_str(),
                                       static_cast<uint32_t>((text.size() + 1) * sizeof(TRQ_WCHAR))),
                trq::os::kStoreOk);
    }
    trq::os::StoreCloseKey(handle);
  }

  TempDir temp_;

 private:
  std::string previous_;
  bool had_previous_ = false;
};

// Opens that ask for more than reading fail as on a store file that is
// read-only to the user; with `all`, every open fails, as on one the user
// cannot read. (Made so in the process: permissions do not hold for root.)
bool g_deny_all = false;
// A plain function cannot capture the case, so the choice between the two denials comes through
// g_deny_all. Reads are passed to the real pieces, not to the ones in force, where open_key is
// this very function.
long DenyingOpen(HKEY root, const trq::os::Char* path, uint32_t rights, bool create, HKEY* key) {
  if (g_deny_all || rights != trq::os::kRightRead) return trq::os::kStoreAccessDenied;
  return trq::os::real_registry_pieces().open_key(root, path, rights, create, key);
}

// kGranted leaves the registry pieces alone, kReadOnly installs DenyingOpen with g_deny_all off,
// and kNone installs it with g_deny_all on.
enum class Access { kGranted, kReadOnly, kNone };

struct Cause {
  // Also the suffix of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::function<void(StoreCase*)> build;
  Access access;
  // Texts that the message holds, by lookup; an empty list: the directory
  // resolves. "<STORE>" and "<TOP>" stand for the case's store file and top
  // directory.
  std::vector<std::string> configured_log_only;
  std::vector<std::string> any_log;
};

// Shown by its name in test lists and failures.
void PrintTo(const Cause& cause, std::ostream* out) { *out << cause.name; }

// Replaces each mark until none is left, so a value must not contain its own mark or the loop
// would not end. With top "/tmp/a/top", "<TOP>/LOG/PUMP" becomes "/tmp/a/top/LOG/PUMP".
std::string Expand(std::string text, const std::string& store, const std::string& top) {
  for (auto [mark, value] : {std::pair<std::string, std::string>{"<STORE>", store}, {"<TOP>", top}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  }
  return text;
}

class UnresolvedLogDir : public StoreCase, public ::testing::WithParamInterface<Cause> {};

// trqlog run on the case's store, with its diagnostics kept in `dir`: what
// it said (its output goes nowhere). A trqlog that does not end is killed.
std::string TrqlogDiagnostics(const std::vector<std::string>& args, const std::string& dir) {
  const std::string said = dir + "/trqlog.err";
  trq_test::Program trqlog;
  bool exited = false;
  int status = 0;
  // The exit status is not looked at; the caller judges the text alone. "(not run)" matches
  // neither of its checks, so a trqlog that fails to start fails the test.
  if (!trqlog.Start(TRQLOG_PATH, args, "/dev/null", said) || !trqlog.Wait(&exited, &status)) return "(not run)";
  return trq_test::ReadFile(said);
}

TEST_P(UnresolvedLogDir, NamesTheCauseTheStoreTheKeyAndTheRemedy) {
  const Cause& cause = GetParam();
  // The store is built before DenyingOpen is installed, so that the denial meets the lookup and
  // not the case's own setup.
  cause.build(this);
  // Set for every case, so nothing is left over from an earlier one.
  g_deny_all = cause.access == Access::kNone;
  // A pointer, so that the replacement is made only for the cases that need it and still lasts
  // until the test body ends, also when an ASSERT leaves early.
  std::unique_ptr<trq_test::ScopedRegistryPiece<decltype(trq::os::RegistryPieces::open_key)>> deny;
  if (cause.access != Access::kGranted) {
    deny = std::make_unique<trq_test::ScopedRegistryPiece<decltype(trq::os::RegistryPieces::open_key)>>(
        &trq::os::RegistryPieces::open_key, &DenyingOpen);
  }
  for (LogLookup lookup : {LogLookup::kConfiguredLogOnly, LogLookup::kAnyLog}) {
    bool configured = lookup == LogLookup::kConfiguredLogOnly;
    SCOPED_TRACE(configured ? "trqlog's lookup" : "trqlogd's lookup");
    const std::vector<std::string>& expected = configured ? cause.configured_log_only : cause.any_log;
    std::string dir, why;
    bool resolved = trq_tools::ResolveLogDir(W("VEXO"), W("PUMP"), lookup, &dir, &why);
    // Both lookups must give the same directory here: no case that resolves stores another folder,
    // so TOP is joined with LOG\PUMP, written with slashes.
    if (expected.empty()) {
      EXPECT_TRUE(resolved) << why;
      EXPECT_EQ(dir, top() + "/LOG/PUMP");
      continue;
    }
    ASSERT_FALSE(resolved) << dir;
    for (const std::string& text : expected)
      EXPECT_NE(why.find(Expand(text, store(), top())), std::string::npos)
          << "missing \"" << Expand(text, store(), top()) << "\" in: " << why;
    // DenyingOpen is in force in this process only. A trqlog started for a denied case would open
    // the store normally and say something else.
    if (configured && cause.access == Access::kGranted) {
      // The program says the same, after naming the product it chose.
      std::string said = TrqlogDiagnostics({"--product", "VEXO", "PUMP"}, temp_.native());
      // rfind from position 0 can match only at the very start, so this checks that the product
      // line comes first.
      EXPECT_EQ(said.rfind("trqlog: product VEXO (--product)\n", 0), 0u) << said;
      EXPECT_NE(said.find("trqlog: " + why + "\n"), std::string::npos) << said;
    }
  }
}

void NoStoreFile(StoreCase* c) { c->UseStore(c->temp_.native() + "/no-such.db"); }
// The COMMON key and the log's key both exist, which leaves the missing TOP as the only cause.
void NoTop(StoreCase* c) {
  StoreCase::Put(kCommon, "LogDateFmt", "1");
  StoreCase::Put(std::string(kCommon) + "\\PUMP", "", "");
}
void Damaged(StoreCase* c) { trq_test::WriteFile(c->store(), std::string(4096, 'x')); }
// The complete setup. The two denied cases build it too, so that access alone makes them fail.
void Configured(StoreCase* c) {
  StoreCase::Put(kCommon, "TOP", c->top());
  StoreCase::Put(std::string(kCommon) + "\\PUMP", "", "");
}
// Configured() without the PUMP key: trqlog's lookup refuses it, while trqlogd's resolves it to
// the default folder.
void NoLogKey(StoreCase* c) { StoreCase::Put(kCommon, "TOP", c->top()); }
// Folder holds the same text as the default, so the directory does not change and only the
// message's reason for it does.
void NoLogKeyFolderBelowTesvor(StoreCase* c) {
  StoreCase::Put(kCommon, "TOP", c->top());
  StoreCase::Put("Software\\KESTRAND\\TESVOR\\COMMON\\PUMP", "Folder", "LOG\\PUMP");
}

const std::string kSetTop = std::string("trqreg add '") + kCommonKey + "' /v TOP /d DIR";

// An empty second list beside a filled first one marks a store that trqlogd's lookup accepts and
// trqlog's does not.
INSTANTIATE_TEST_SUITE_P(
    Causes, UnresolvedLogDir,
    ::testing::Values(
        Cause{"no_store_file",
              NoStoreFile,
              Access::kGranted,
              {"/no-such.db does not exist (TRQ_REGISTRY names no file)", kSetTop},
              {"does not exist (TRQ_REGISTRY names no file)", kSetTop}},
        Cause{
            "no_top",
            NoTop,
            Access::kGranted,
            {"no top directory: the registry store <STORE> has no value TOP below " + std::string(kCommonKey), kSetTop},
            {"no top directory: the registry store <STORE> has no value TOP below " + std::string(kCommonKey),
             kSetTop}},
        Cause{"damaged_store",
              Damaged,
              Access::kGranted,
              {"the registry store <STORE> is damaged", std::string("key ") + kCommonKey + ", value TOP",
               "restore the file"},
              {"the registry store <STORE> is damaged", std::string("key ") + kCommonKey + ", value TOP",
               "restore the file"}},
        Cause{"read_only_store",
              Configured,
              Access::kReadOnly,
              {"the registry store <STORE> is read-only to this user",
               std::string("opens key ") + kCommonKey + " with write rights", "give this user write access"},
              {"the registry store <STORE> is read-only to this user", "give this user write access"}},
        Cause{"unreadable_store",
              Configured,
              Access::kNone,
              {"the registry store <STORE> cannot be read by this user", std::string("key ") + kCommonKey,
               "give this user read and write access"},
              {"the registry store <STORE> cannot be read by this user", "give this user read and write access"}},
        Cause{"log_without_key",
              NoLogKey,
              Access::kGranted,
              {"log PUMP is not configured for product VEXO: the registry store <STORE> has no key " +
                   std::string(kCommonKey) + "\\PUMP",
               std::string("make it with: trqreg add '") + kCommonKey + "\\PUMP'",
               "its directory will then be <TOP>/LOG/PUMP, TOP joined with the default folder LOG\\PUMP, as "
               "HKLM\\Software\\KESTRAND\\TESVOR\\COMMON\\PUMP has no value Folder"},
              {}},
        Cause{"log_without_key_folder_below_tesvor",
              NoLogKeyFolderBelowTesvor,
              Access::kGranted,
              {"its directory will then be <TOP>/LOG/PUMP, TOP joined with the value Folder below "
               "HKLM\\Software\\KESTRAND\\TESVOR\\COMMON\\PUMP"},
              {}},
        Cause{"configured", Configured, Access::kGranted, {}, {}}),
    [](const ::testing::TestParamInfo<Cause>& param_info) { return std::string(param_info.param.name); });

// The default product: TRQGetProductName's name, and where it came from.
struct ProductCase {
  const char* name;
  std::function<void(StoreCase*)> build;
  std::string product;
  // A part of the expected origin, searched for after Expand(), whereas product is compared whole.
  std::string origin;
};

void PrintTo(const ProductCase& product_case, std::ostream* out) { *out << product_case.name; }

class DefaultProduct : public StoreCase, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(DefaultProduct, IsTheLibrarysWithItsOrigin) {
  GetParam().build(this);
  trq_tools::ProductChoice choice = trq_tools::InstalledProduct();
  EXPECT_EQ(choice.name, GetParam().product);
  EXPECT_NE(choice.origin.find(Expand(GetParam().origin, store(), "")), std::string::npos) << choice.origin;
}

const char kInfo[] = "Software\\KESTRAND\\QuorinProductInfo";

// A missing key and a key without the value give different products, TESVOR and VEXO. A damaged
// store gives TESVOR like a missing one, so only the origin tells them apart. SIXTEENCHARACTER has
// 16 characters, one more than the library reads, and gives an empty name.
INSTANTIATE_TEST_SUITE_P(
    Origins, DefaultProduct,
    ::testing::Values(
        ProductCase{"no_store", [](StoreCase*) {}, "TESVOR",
                    "the library's default: the registry store <STORE> does not exist"},
        ProductCase{"no_key", [](StoreCase*) { StoreCase::Put(kCommon, "TOP", "/x"); }, "TESVOR",
                    "the library's default: there is no key HKLM\\Software\\KESTRAND\\QuorinProductInfo"},
        ProductCase{"key_without_value", [](StoreCase*) { StoreCase::Put(kInfo, "", ""); }, "VEXO",
                    "the library's default where HKLM\\Software\\KESTRAND\\QuorinProductInfo has no value"},
        ProductCase{"value", [](StoreCase*) { StoreCase::Put(kInfo, "Product_Name", "PRESSA"); }, "PRESSA",
                    "the value Product_Name of HKLM\\Software\\KESTRAND\\QuorinProductInfo"},
        ProductCase{"value_too_long", [](StoreCase*) { StoreCase::Put(kInfo, "Product_Name", "SIXTEENCHARACTER"); }, "",
                    "longer than the 15 characters the library reads"},
        ProductCase{"damaged_store", [](StoreCase* c) { trq_test::WriteFile(c->store(), std::string(4096, 'x')); },
                    "TESVOR", "the registry store <STORE> is damaged"}),
    [](const ::testing::TestParamInfo<ProductCase>& param_info) { return std::string(param_info.param.name); });

// Within single quotes the shell changes nothing, but a single quote cannot stand there itself:
// "it's" closes the quotes, adds an escaped quote and opens them again. The empty text needs '' to
// remain an argument at all.
TEST(ShellQuote, QuotesWhatTheShellWouldChange) {
  const struct {
    const char* text;
    const char* quoted;
  } kCases[] = {
      {"DIR", "DIR"},
      {"/opt/tesvor", "/opt/tesvor"},
      {"HKLM\\Software\\KESTRAND", "'HKLM\\Software\\KESTRAND'"},
      {"/opt/a b", "'/opt/a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"", "''"},
  };
  for (const auto& c : kCases) EXPECT_EQ(trq_tools::ShellQuote(c.text), c.quoted) << c.text;
}

}  // namespace
