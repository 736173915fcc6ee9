// The test plug-in's stream entries and what they record; the tests reach it
// through the module's exported testplugin_streams().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "npfunctions.h"

struct TpStream {
  NPP npp = nullptr;
  NPStream* stream = nullptr;  // valid until destroyed
  std::string url, mime, headers;
  bool hasHeaders = false;
  bool seekable = false;
  uint32 end = 0, lastmodified = 0;
  void* notifyData = nullptr;
  uint16 type = 0;  // the type answered
  int writeReadyCalls = 0;
  std::string data;  // the bytes written, at their offsets (gaps are 0)
  std::vector<std::pair<int32, int32>> writes;  // offset and length of each NPP_Write
  bool asFileCalled = false;
  bool asFileNull = false;
  std::string asFilePath;
  std::string asFileBytes;  // the file's contents when it was handed over
  bool destroyed = false;
  NPReason reason = -1;
};

struct TpNotify {
  NPP npp = nullptr;
  std::string url;
  NPReason reason = -1;
  void* notifyData = nullptr;
};

// What the stream entries do; tests set these before streams arrive.
struct TpStreamState {
  uint16 streamType = NP_NORMAL;  // answered by NPP_NewStream
  NPError newStreamResult = NPERR_NO_ERROR;
  int32 writeReady = 1 << 20;
  int32 writeResult = 0;  // 0: take all; > 0: take at most this; < 0: answer it
  std::function<void(TpStream&)> onNewStream;
  std::function<void(TpStream&, int32 offset, int32 length)> onWrite;

  std::vector<std::unique_ptr<TpStream>> streams;
  std::vector<TpNotify> notifies;
  std::vector<std::string> events;  // "new URL", "asfile URL", "destroy URL", "notify URL"

  TpStream* find(const std::string& url) {
    for (auto& s : streams)
      if (s->url == url) return s.get();
    return nullptr;
  }
};

extern "C" TpStreamState* testplugin_streams();
using TestPluginStreamsFunc = TpStreamState* (*)();

// Inside the module: fills the stream entries of the plug-in table.
void tpFillStreamEntries(NPPluginFuncs* funcs);
