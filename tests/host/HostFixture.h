// Fixtures for the host tests: a Host on $DISPLAY with the test plug-in loaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Host.h"
#include "TestPluginApi.h"
#include "Waits.h"

// A Host and nothing loaded.
class BareHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      host = std::make_unique<tavohost::Host>(hostOptions());
    } catch (const std::exception& e) {
      FAIL() << e.what() << " (DISPLAY=" << (getenv("DISPLAY") ? getenv("DISPLAY") : "") << ")";
    }
  }
  void TearDown() override {
    if (host) host->unload();
    host.reset();
  }
  virtual tavohost::HostOptions hostOptions() { return tavohost::HostOptions(); }

  std::unique_ptr<tavohost::Host> host;
};

// The test plug-in loaded, its state cleared; initialized unless a test says otherwise.
class HostTest : public BareHostTest {
 protected:
  void SetUp() override {
    BareHostTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(host->load(TEST_PLUGIN_PATH, &error)) << error;
    auto stateOf = reinterpret_cast<TestPluginStateFunc>(host->symbol("testplugin_state"));
    ASSERT_NE(stateOf, nullptr);
    state = stateOf();
    *state = TpState();  // the module may still be mapped from an earlier test
    if (initializeInSetUp()) {
      ASSERT_EQ(host->initialize(), NPERR_NO_ERROR);
    }
  }
  virtual bool initializeInSetUp() { return true; }

  tavohost::Instance* embed(tavohost::InstanceOptions options = tavohost::InstanceOptions()) {
    tavohost::Instance* inst = host->createInstance(options);
    EXPECT_NE(inst, nullptr);
    return inst;
  }
  // What the plug-in recorded for the host's instance.
  TpInstance* recorded(tavohost::Instance* inst) {
    for (auto& tp : state->instances)
      if (inst && tp->npp == inst->npp()) return tp.get();
    return nullptr;
  }
  bool waitFor(const std::function<bool()>& done) { return host->pumpUntil(done, kHangMs); }

  TpState* state = nullptr;
};

// A fresh temporary directory, removed with its files.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/tavohost-test-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
