// Printing as a browser asks a plug-in to print: a full-page instance prints
// on its own (NP_FULL); an embedded one (NP_EMBED) is given the instance's
// window and the FILE the page is printed into.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "Host.h"

namespace tavohost {

struct PrintResult {
  bool delivered = false;  // the plug-in table has a print entry and it was called
  NPPrint record{};        // as the plug-in left it
  NPPrintCallbackStruct platform{};  // embedded: the callback record, as the plug-in left it
};

// NP_FULL with printOne; pluginPrinted starts false.
PrintResult printFullPage(Instance& instance, bool printOne = false);
// NP_EMBED with the window of the instance's last NPP_SetWindow and a
// NPPrintCallbackStruct for fp.
PrintResult printEmbedded(Instance& instance, FILE* fp);
// NPP_Print with a null record; false when the plug-in has no print entry.
bool printWithoutRecord(Instance& instance);

// The FILE an embedded print goes into: a regular file or a pipe.
class PrintTarget {
 public:
  // A new regular file (it must not exist; links are not followed) holding
  // `lead` already, so that the FILE stands at position lead.size().
  static std::unique_ptr<PrintTarget> regularFile(const std::string& path,
                                                  const std::string& lead = "");
  // A pipe whose other end is read as the data comes, as a print command would.
  static std::unique_ptr<PrintTarget> pipe();
  ~PrintTarget();
  PrintTarget(const PrintTarget&) = delete;
  PrintTarget& operator=(const PrintTarget&) = delete;

  FILE* file() const { return fp_; }
  bool isPipe() const { return readFd_ >= 0; }
  // Closes the FILE (once) and answers what reached the other side: the whole
  // regular file, or every byte read from the pipe.
  std::string finish();

 private:
  PrintTarget() = default;

  FILE* fp_ = nullptr;
  std::string path_;
  int readFd_ = -1;
  std::thread reader_;
  std::string received_;
  bool finished_ = false;
};

// What the command-line program does for --print-to: a full-page instance is
// asked to print on its own and, when it did not, is printed into the file
// like an embedded one; an embedded instance is printed into the file between
// a PostScript header and trailer. Answers false with a reason on failure;
// `report` tells what happened.
bool printPageToFile(Instance& instance, const std::string& path, std::string* report);

}  // namespace tavohost
