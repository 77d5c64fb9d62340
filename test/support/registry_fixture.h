// A registry of its own for each test: off Windows a store file in a fresh
// temporary directory (TRQ_REGISTRY); on Windows (Wine) keys named for this
// run, deleted again when the test ends.
#ifndef TRQ_TEST_SUPPORT_REGISTRY_FIXTURE_H_
#define TRQ_TEST_SUPPORT_REGISTRY_FIXTURE_H_

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

#include "TRQCommon.h"
#include "os/os.h"
#include "os/store_tools.h"
#include "os_pieces.h"
#include "recorded_failure.h"
#include "temp_dir.h"
#include "test_support.h"

namespace trq_test {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int sequence = 0;
    tag_ = "TRQTest" + std::to_string(Pid()) + "x" + std::to_string(static_cast<long>(time(nullptr)) % 100000) + "x" +
           std::to_string(++sequence);
#if !defined(_WIN32)
    temp_ = std::make_unique<TempDir>();
    ASSERT_FALSE(temp_->path().empty());
    dir_ = temp_->native();
    const char* previous = getenv("TRQ_REGISTRY");
    had_previous_ = previous != nullptr;
    if (had_previous_) previous_ = previous;
    setenv("TRQ_REGISTRY", StorePath().c_str(), 1);
#endif
    // Keys at fixed places that the library reads: owned by the tests in a
    // test registry, so left over ones are removed.
    for (const char* fixed :
         {"Software\\KESTRAND\\TESVOR\\COMMON\\ErrorHandle", "Software\\KESTRAND\\QuorinProductInfo"})
      DeleteKey(HKEY_LOCAL_MACHINE, fixed);
    ClearRecord();
  }

  void TearDown() override {
    for (auto& key : cleanup_) DeleteKey(key.first, key.second);
    for (const char* fixed :
         {"Software\\KESTRAND\\TESVOR\\COMMON\\ErrorHandle", "Software\\KESTRAND\\QuorinProductInfo"})
      DeleteKey(HKEY_LOCAL_MACHINE, fixed);
    // Parents that the tests' keys brought into being, when nothing else
    // lives in them.
    for (const char* parent :
         {"Software\\KESTRAND\\TESVOR\\COMMON", "Software\\KESTRAND\\TESVOR", "Software\\KESTRAND"})
      DeleteIfEmpty(HKEY_LOCAL_MACHINE, parent);
    for (const char* parent : {".Default\\Software\\KESTRAND"}) DeleteIfEmpty(HKEY_USERS, parent);
#if !defined(_WIN32)
    if (had_previous_) {
      setenv("TRQ_REGISTRY", previous_.c_str(), 1);
    } else {
      unsetenv("TRQ_REGISTRY");
    }
    temp_.reset();
#endif
  }

  // A key component unique to this test run: the product key of the test.
  Text Product() const { return W(tag_); }
  std::string ProductName() const { return tag_; }

  // Deletes Software\KESTRAND\<product> below root when the test ends.
  void CleanUpProduct(HKEY root) {
    std::string path = root == HKEY_USERS ? ".Default\\" : "";
    cleanup_.emplace_back(root, path + "Software\\KESTRAND\\" + tag_);
  }
  // Deletes a key below root (a path below the root) when the test ends.
  void CleanUpKey(HKEY root, const std::string& path) { cleanup_.emplace_back(root, path); }

  static void DeleteKey(HKEY root, const std::string& path) { trq::os::StoreDeleteTree(root, W(path).c_str()); }

  static void DeleteIfEmpty(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (trq::os::StoreOpenKey(root, W(path).c_str(), 0x20019, false, &key) != trq::os::kStoreOk) return;
    std::vector<trq::os::StoreText> subkeys;
    std::vector<trq::os::StoreValue> values;
    bool empty = trq::os::StoreListSubkeys(key, &subkeys) == trq::os::kStoreOk && subkeys.empty() &&
                 trq::os::StoreListValues(key, &values) == trq::os::kStoreOk && values.empty();
    trq::os::StoreCloseKey(key);
    if (empty) DeleteKey(root, path);
  }

  // Writes a value straight through the store, of any kind and size.
  static long Put(HKEY root, const std::string& path, const std::string& name, uint32_t kind, const void* data,
                  uint32_t size) {
    HKEY key = nullptr;
    long status = trq::os::StoreOpenKey(root, W(path).c_str(), 0x2001F, true, &key);
    if (status != trq::os::kStoreOk) return status;
    status = trq::os::StoreSetValue(key, W(name).c_str(), kind, data, size);
    trq::os::StoreCloseKey(key);
    return status;
  }

  std::string StorePath() const { return dir_ + "/registry.db"; }
  const std::string& dir() const { return dir_; }

  static long Pid() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
  }

 private:
  std::string tag_;
  std::unique_ptr<TempDir> temp_;
  std::string dir_;
  std::string previous_;
  bool had_previous_ = false;
  std::vector<std::pair<HKEY, std::string>> cleanup_;
};

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_REGISTRY_FIXTURE_H_
