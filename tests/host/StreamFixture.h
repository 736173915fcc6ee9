// Fixture for the host's stream tests: the test plug-in with one embedded
// instance, its stream records cleared, and a private directory for files.
#pragma once

#include <sys/time.h>

#include <fstream>
#include <string>
#include <vector>

#include "HostFixture.h"
#include "HostStreams.h"
#include "TestPluginStreams.h"

class StreamTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (HasFatalFailure()) return;
    auto streamsOf = reinterpret_cast<TestPluginStreamsFunc>(host->symbol("testplugin_streams"));
    ASSERT_NE(streamsOf, nullptr);
    tp = streamsOf();
    *tp = TpStreamState();
    ASSERT_FALSE(dir.path().empty());
    inst = embed();
    ASSERT_NE(inst, nullptr);
  }

  tavohost::Streams& hs() { return tavohost::streams(*host); }
  const NPNetscapeFuncs& npn() { return host->browserFuncs(); }
  // Runs the loop until no load has work left.
  bool settle() { return waitFor([&] { return !hs().busy(); }); }

  // Bytes that differ from offset to offset.
  static std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      out[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    return out;
  }
  // A file in the private directory with the given modification time.
  std::string writeFile(const std::string& name, const std::string& bytes,
                        long mtime = 1600000000) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path.c_str(), times);
    return path;
  }
  static std::string fileURL(const std::string& path) { return "file://" + path; }

  // Writes the file, opens it as the instance's document and runs the loop
  // until the load is over; the test plug-in's record of the stream, or null.
  TpStream* loadFile(const std::string& name, const std::string& bytes) {
    return loadURL(fileURL(writeFile(name, bytes)));
  }
  // Opens the URL as the instance's document and runs the loop until the
  // load is over; the test plug-in's record of the stream, or null.
  TpStream* loadURL(const std::string& url) {
    EXPECT_EQ(host->openURL(*inst, url), NPERR_NO_ERROR);
    EXPECT_TRUE(settle());
    TpStream* s = tp->find(url);
    EXPECT_NE(s, nullptr) << url;
    return s;
  }

  // NPN_RequestRead as the plug-in calls it, with a list made from pairs.
  NPError requestRead(NPStream* stream, const std::vector<std::pair<int32, uint32>>& ranges) {
    std::vector<NPByteRange> list(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      list[i].offset = ranges[i].first;
      list[i].length = ranges[i].second;
      list[i].next = i + 1 < ranges.size() ? &list[i + 1] : nullptr;
    }
    return npn().requestread(stream, list.empty() ? nullptr : list.data());
  }

  // The writes of a stream that began at `offset`, with their lengths.
  static std::vector<int32> writesAt(const TpStream& s, int32 offset) {
    std::vector<int32> lengths;
    for (auto& w : s.writes)
      if (w.first == offset) lengths.push_back(w.second);
    return lengths;
  }

  TempDir dir;
  TpStreamState* tp = nullptr;
  tavohost::Instance* inst = nullptr;
};
