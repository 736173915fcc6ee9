// NPP_Print as a browser calls it, and the FILEs an embedded print goes into.
#include "Print.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavohost {

// Asks for NP_FULL printing. The record passed to the plug-in is the one inside the result, so
// whatever the plug-in writes there, pluginPrinted above all, reaches the caller without a copy.
// With no print entry the record comes back as set up here and delivered stays false.
PrintResult printFullPage(Instance& instance, bool printOne) {
  PrintResult r;
  r.record.mode = NP_FULL;
  r.record.print.fullPrint.pluginPrinted = false;
  r.record.print.fullPrint.printOne = printOne;
  r.record.print.fullPrint.platformPrint = nullptr;
  NPP_PrintProcPtr print = instance.host().pluginFuncs().print;
  if (!print) return r;
  print(instance.npp(), &r.record);
  r.delivered = true;
  return r;
}

// The callback struct lives on this call's stack and the plug-in gets its address, so both records
// are copied into the result only after the call, when they hold the plug-in's changes. The FILE
// stays the caller's: it is neither flushed nor closed here.
PrintResult printEmbedded(Instance& instance, FILE* fp) {
  PrintResult r;
  NPPrintCallbackStruct platform{};
  platform.type = NP_PRINT;
  platform.fp = fp;
  NPPrint record{};
  record.mode = NP_EMBED;
  record.print.embedPrint.window = instance.npWindow();
  record.print.embedPrint.platformPrint = &platform;
  NPP_PrintProcPtr print = instance.host().pluginFuncs().print;
  if (print) {
    print(instance.npp(), &record);
    r.delivered = true;
  }
  r.record = record;
  r.platform = platform;
  r.record.print.embedPrint.platformPrint = nullptr;  // it pointed at `platform` of this call
  return r;
}

bool printWithoutRecord(Instance& instance) {
  NPP_PrintProcPtr print = instance.host().pluginFuncs().print;
  if (!print) return false;
  print(instance.npp(), nullptr);
  return true;
}

std::unique_ptr<PrintTarget> PrintTarget::regularFile(const std::string& path,
                                                      const std::string& lead) {
  // O_EXCL together with O_CREAT makes the open fail when the path exists, so no earlier file is
  // overwritten; mode 0600 keeps the new one to its owner.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::unique_ptr<PrintTarget> target(new PrintTarget);
  target->path_ = path;
  target->fp_ = fdopen(fd, "w");
  if (!target->fp_) {
    // Until fdopen succeeds nothing else owns the descriptor, so it is closed by hand; afterwards
    // fclose in finish() does it.
    close(fd);
    return nullptr;
  }
  // The flush puts the lead into the file before the FILE is handed out, so a write straight to
  // the descriptor lands after it.
  if (std::fwrite(lead.data(), 1, lead.size(), target->fp_) != lead.size() ||
      std::fflush(target->fp_) != 0)
    return nullptr;
  return target;
}

std::unique_ptr<PrintTarget> PrintTarget::pipe() {
  int fds[2];
  // Close-on-exec: a viewer that the plug-in starts must not keep the pipe open.
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<PrintTarget> target(new PrintTarget);
  target->readFd_ = fds[0];
  target->fp_ = fdopen(fds[1], "w");
  if (!target->fp_) {
    close(fds[1]);
    return nullptr;  // the destructor closes the read end
  }
  // The thread keeps a plain pointer to the target. That holds because the destructor joins the
  // thread through finish(), and moving the unique_ptr does not move the object.
  PrintTarget* self = target.get();
  // Reading runs beside the print, since a pipe holds only a limited amount and a plug-in writing
  // more would block with nobody reading. The loop ends at end of file or on a read error other
  // than EINTR.
  target->reader_ = std::thread([self] {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(self->readFd_, buffer, sizeof buffer);
      if (n > 0)
        self->received_.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR)
        continue;
      else
        break;
    }
  });
  return target;
}

PrintTarget::~PrintTarget() { finish(); }

std::string PrintTarget::finish() {
  if (!finished_) {
    finished_ = true;
    // Closing the write end must come before the join: the reader sees end of file only then, and
    // joining first would wait forever.
    if (fp_) std::fclose(fp_);
    fp_ = nullptr;
    if (reader_.joinable()) reader_.join();
    // The read end is closed after the join, when the thread no longer uses it. readFd_ keeps its
    // number, so isPipe() and the choice below still work on later calls.
    if (readFd_ >= 0) close(readFd_);
  }
  if (readFd_ >= 0) return received_;
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool printPageToFile(Instance& instance, const std::string& path, std::string* report) {
  // A full-page instance that leaves pluginPrinted false falls through to the file printing below;
  // one that sets it ends here and no file is made.
  if (instance.options().mode == NP_FULL) {
    PrintResult full = printFullPage(instance);
    if (!full.delivered) {
      *report = "the plug-in has no print entry";
      return false;
    }
    if (full.record.print.fullPrint.pluginPrinted) {
      *report = "printed by the plug-in";
      return true;
    }
  }
  FILE* fp = std::fopen(path.c_str(), "w");
  if (!fp) {
    *report = path + ": " + std::strerror(errno);
    return false;
  }
  std::fputs("%!PS-Adobe-3.0\n", fp);
  std::fflush(fp);
  // The position after the header is the base for the byte count: if the header ends at 15 and the
  // plug-in leaves the FILE at 115, the report says 100 bytes. The flush before each ftell puts
  // buffered text into the file first.
  long start = std::ftell(fp);
  PrintResult embedded = printEmbedded(instance, fp);
  std::fflush(fp);
  long end = std::ftell(fp);
  std::fputs("%%EOF\n", fp);
  bool written = !std::ferror(fp);
  // fclose comes first in the condition so that it runs even after an earlier write error; it can
  // also fail itself while writing out the last buffered data.
  written = std::fclose(fp) == 0 && written;
  if (!embedded.delivered) {
    *report = "the plug-in has no print entry";
    return false;
  }
  if (!written) {
    *report = path + ": write failed";
    return false;
  }
  *report = std::to_string(end - start) + " bytes from the plug-in in " + path;
  return true;
}

}  // namespace tavohost
