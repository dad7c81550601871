// The built qv_keybed.dll loaded as the game loads it, on this machine's real WinMM.

#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Each test loads the built library afresh, by the path in QV_KEYBED_DLL. TearDown calls hm_close
// before FreeLibrary, so no device is left open when the library is released.
class KeybedDll : public ::testing::Test {
 protected:
  void SetUp() override {
    module = LoadLibraryA(QV_KEYBED_DLL);
    ASSERT_NE(module, nullptr) << "cannot load " << QV_KEYBED_DLL << " error " << GetLastError();
  }
  void TearDown() override {
    if (module) {
      call<void>("hm_close");
      FreeLibrary(module);
    }
  }
  template <typename Result, typename... Args>
  Result call(const char* name, Args... args) {
    // The export is found by name and called with the signature given by the template arguments,
    // which must match the export. A missing export fails the test and gives a value-initialised
    // Result.
    auto function = reinterpret_cast<Result (*)(Args...)>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    EXPECT_NE(reinterpret_cast<void*>(function), nullptr) << name;
    return function ? function(args...) : Result();
  }
  HMODULE module = nullptr;
};

TEST_F(KeybedDll, WithoutDevicesNothingOpensAndTheListIsEmpty) {
  // This test only means something on a machine with no MIDI inputs; the next test covers the
  // opposite case.
  if (midiInGetNumDevs() > 0) GTEST_SKIP() << "this machine has MIDI input devices";
  EXPECT_EQ(call<int>("hm_device_count"), 0);
  EXPECT_EQ(call<int>("hm_open", 0), 0);
  // 1 is the library's "no devices" code, as opposed to a platform error code.
  EXPECT_EQ(call<int>("hm_last_error"), 1);
  EXPECT_EQ(call<int>("hm_is_open"), 0);
  EXPECT_EQ(call<int>("hm_still_there"), 0);
  EXPECT_EQ(call<long long>("hm_poll"), 0);
  EXPECT_EQ(call<unsigned>("hm_dropped"), 0u);

  char folder[MAX_PATH] = {};
  ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
  const std::string listPath = std::string(folder) + "qv_keybed_devices.txt";
  {
    // A stale file is written first, so the test shows that hm_list_devices replaces it with an
    // empty file rather than leaving it or deleting it.
    std::ofstream stale(listPath, std::ios::binary);
    stale << "stale line\n";
  }
  EXPECT_EQ(call<int>("hm_list_devices"), 0);
  std::ifstream in(listPath, std::ios::binary);
  ASSERT_TRUE(in.good()) << "the list file must exist, empty";
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
  in.close();
  DeleteFileA(listPath.c_str());
}

TEST_F(KeybedDll, OpensARealDeviceWhenOneIsPresent) {
  if (midiInGetNumDevs() == 0) GTEST_SKIP() << "no MIDI input device on this machine (Wine has none here)";
  EXPECT_EQ(call<int>("hm_open", 0), 1);
  EXPECT_EQ(call<int>("hm_is_open"), 1);
  EXPECT_EQ(call<int>("hm_still_there"), 1);
}

}  // namespace
