// trqlogd's product and the diagnostics about its registry store: the
// product that trqlog would read by default, named with its origin in the
// first diagnostic, and a damaged store named as damaged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_harness.h"

namespace trqlogd_test {
namespace {

using trq_test::W;

// Without a line break, find gives npos and substr returns the whole text, so empty or unfinished
// output is handled too.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A failed ASSERT here returns only from this helper: the test is marked failed, but its caller
// runs on.
void SetTop(const std::string& product, const std::string& top) {
  ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, W(product).c_str(), W("COMMON").c_str(), nullptr,
                                       W("TOP").c_str(), W(top).c_str(), 1),
            0u);
}

TEST(ServiceProductTest, TheDefaultIsTheInstalledProductAndTheFirstLineNamesIt) {
  const struct {
    const char* name;
    std::vector<std::string> options;  // "CONFIG" stands for a file with "product = TESVOR"
    std::string product;
    // Only the beginning of the origin is compared, so "product = in " can stop before the config
    // file's path, which differs with each harness root.
    std::string origin;
  } kCases[] = {
      {"installed", {}, "VEXO", "the value Product_Name of HKLM\\Software\\KESTRAND\\QuorinProductInfo"},
      {"option", {"--product=TESVOR"}, "TESVOR", "--product"},
      {"config_file", {"--config", "CONFIG"}, "TESVOR", "product = in "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServiceHarness h;  // TOP below TESVOR\COMMON
    // VEXO gets a top directory apart from TESVOR's, so the place where the record lands shows
    // which product was really used, whatever the diagnostic says.
    const std::string vexo_top = h.root() + "/vexo";
    SetTop("VEXO", vexo_top);
    ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, W("QuorinProductInfo").c_str(), nullptr, nullptr,
                                         W("Product_Name").c_str(), W("VEXO").c_str(), 1),
              0u);
    const std::string config = h.root() + "/trqlogd.conf";
    // Written in every case, but only the config_file case passes its path to the service.
    WriteFile(config, "product = TESVOR\n");
    std::vector<std::string> options = c.options;
    // The path is known only once the harness exists, so the table holds a placeholder that is
    // swapped here.
    for (std::string& o : options) o = o == "CONFIG" ? config : o;
    ASSERT_TRUE(h.Start(options)) << h.Stderr();
    Client client(h.port());
    ASSERT_TRUE(client.Send(MakeRecord("ALM", "1 stored\n")));
    client.Close();
    EXPECT_EQ(h.Stop(), 0);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(FirstLine(h.Stderr()).rfind("trqlogd: product " + c.product + " (" + c.origin, 0), 0u) << h.Stderr();
    const std::string dir = c.product == "VEXO" ? vexo_top + "/LOG/ALM" : h.log_dir("ALM");
    EXPECT_EQ(h.Files("ALM", dir).size(), 1u) << "no file in " << dir << "\n" << h.Stderr();
  }
}

TEST(ServiceProductTest, ADamagedStoreIsNamedDamaged) {
  ServiceHarness h;
  const std::string store = h.root() + "/registry.db";
  // Overwrites the store before the start, so that the service meets the damage on its first read.
  WriteFile(store, std::string(4096, 'x'));
  ASSERT_TRUE(h.Start()) << h.Stderr();
  Client client(h.port());
  ASSERT_TRUE(client.Send(MakeRecord("ALM", "1 kept\n")));
  client.Close();
  EXPECT_EQ(h.Stop(), 0);
  // With TOP unreadable, the record must still be kept, below the fallback directory.
  EXPECT_EQ(h.Files("ALM", h.fallback() + "/ALM").size(), 1u);
  const std::string damaged = "the registry store " + store + " is damaged or is no registry store";
  EXPECT_NE(FirstLine(h.Stderr()).find(damaged), std::string::npos) << h.Stderr();
  EXPECT_NE(
      h.Stderr().find("its directory cannot be resolved (" + damaged +
                      " (key HKLM\\Software\\KESTRAND\\TESVOR\\COMMON, value TOP, cannot be read); restore the file"),
      std::string::npos)
      << h.Stderr();
  // A store that can't be read must not be reported as a value that was never set.
  EXPECT_EQ(h.Stderr().find("no top directory"), std::string::npos) << h.Stderr();
}

}  // namespace
}  // namespace trqlogd_test
