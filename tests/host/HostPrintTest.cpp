// NPP_Print as the host delivers it: full page, embedded into a regular file
// or a pipe, and without a record.
#include <sys/stat.h>
#include <unistd.h>

#include "RuntimeFixture.h"  // gtest before the X headers
#include "Print.h"

using tavohost::PrintTarget;

// Prints embedded plug-in instances through the host's print calls and compares what the host
// reports with what the plug-in noted. The tests embed an instance, call printFullPage,
// printEmbedded or printWithoutRecord, and read the SpPrint entries that recorded() gives for that
// instance. Embedded prints write to the FILE of a PrintTarget, so the target has to outlive the
// call, and finish() comes after it to return the bytes that arrived.
class PrintTest : public ScriptHostTest {};

struct FullCase {
  bool printOne;
  bool pluginPrints;
};

void PrintTo(const FullCase& c, std::ostream* os) {
  *os << "printOne " << c.printOne << ", plug-in prints " << c.pluginPrints;
}

class FullPagePrintTest : public PrintTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullPagePrintTest, AsksThePluginAndReadsBackWhetherItPrinted) {
  std::vector<std::pair<std::string, std::string>> attributes;
  // The attribute is how a case picks the plug-in's answer, so it must be there at embedding.
  // FullCase{true, false} leaves it out, and pluginPrinted must then read back false.
  if (GetParam().pluginPrints) attributes.emplace_back("printed", "");
  tavohost::Instance* inst = embed(attributes);
  tavohost::PrintResult r = tavohost::printFullPage(*inst, GetParam().printOne);
  ASSERT_TRUE(r.delivered);
  EXPECT_EQ(r.record.mode, NP_FULL);
  EXPECT_EQ(bool(r.record.print.fullPrint.pluginPrinted), GetParam().pluginPrints);
  SpInstance* sp = recorded(inst);
  // Exactly one entry shows that the host called once; the assertion also has to stop the test
  // before prints[0] is read from an empty list.
  ASSERT_EQ(sp->prints.size(), 1u);
  EXPECT_EQ(sp->prints[0].mode, NP_FULL);
  EXPECT_EQ(bool(sp->prints[0].printOne), GetParam().printOne);
  EXPECT_FALSE(sp->prints[0].printedBefore);
}

// All four combinations are run because the two flags travel in opposite directions and must not
// influence each other.
INSTANTIATE_TEST_SUITE_P(Cases, FullPagePrintTest,
                         ::testing::Values(FullCase{false, false}, FullCase{true, false},
                                           FullCase{false, true}, FullCase{true, true}));

TEST_F(PrintTest, ANullRecordReachesThePlugin) {
  tavohost::Instance* inst = embed();
  EXPECT_TRUE(tavohost::printWithoutRecord(*inst));
  ASSERT_EQ(recorded(inst)->prints.size(), 1u);
  EXPECT_TRUE(recorded(inst)->prints[0].nullRecord);
}

TEST_F(PrintTest, AnEmbeddedPrintCarriesTheInstancesWindowAndTheFile) {
  TempDir dir;
  tavohost::Instance* inst = embed();
  auto target = PrintTarget::regularFile(dir.path() + "/page.ps");
  ASSERT_NE(target, nullptr);
  tavohost::PrintResult r = tavohost::printEmbedded(*inst, target->file());
  ASSERT_TRUE(r.delivered);
  EXPECT_EQ(r.record.mode, NP_EMBED);
  EXPECT_EQ(r.platform.type, NP_PRINT);
  EXPECT_EQ(r.platform.fp, target->file());
  const SpPrint& seen = recorded(inst)->prints.at(0);
  EXPECT_EQ(seen.mode, NP_EMBED);
  EXPECT_EQ(seen.platformType, NP_PRINT);
  EXPECT_EQ(seen.fp, target->file());
  EXPECT_EQ(seen.window.window, inst->npWindow().window);
  // Without this check, two null windows would satisfy the comparison above.
  EXPECT_NE(seen.window.window, nullptr);
  EXPECT_EQ(seen.window.width, inst->npWindow().width);
  EXPECT_EQ(seen.window.height, inst->npWindow().height);
  EXPECT_EQ(seen.window.clipRect.right, inst->npWindow().clipRect.right);
}

struct TargetCase {
  const char* label;
  bool pipe;
  const char* lead;  // regular file: what it holds before the print
  long position;     // where the plug-in finds the FILE
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.label; }

class PrintTargetTest : public PrintTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(PrintTargetTest, ThePluginFindsTheFileWhereTheTestPutItAndItsBytesArrive) {
  TempDir dir;
  const TargetCase& c = GetParam();
  // Writing to a full pipe blocks, so the 200000 bytes have to be drained while the plug-in
  // prints, or finish() would never be reached.
  std::string text(c.pipe ? 200000 : 3000, 'p');  // more than a pipe holds
  tavohost::Instance* inst = embed({{"printtext", text}});
  auto target = c.pipe ? PrintTarget::pipe() : PrintTarget::regularFile(dir.path() + "/f", c.lead);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->isPipe(), c.pipe);
  ASSERT_TRUE(tavohost::printEmbedded(*inst, target->file()).delivered);
  const SpPrint& seen = recorded(inst)->prints.at(0);
  EXPECT_EQ(seen.position, c.position);
  EXPECT_EQ(seen.fpIsPipe, c.pipe);
  // The lead must survive in front of the print: for file_past_start that is 15 + 3000 = 3015
  // bytes.
  EXPECT_EQ(target->finish(), std::string(c.lead) + text);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PrintTargetTest,
    ::testing::Values(TargetCase{"file_at_start", false, "", 0},
                      TargetCase{"file_past_start", false, "%!PS-Adobe-3.0\n", 15},
                      TargetCase{"pipe", true, "", -1}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.label; });

TEST_F(PrintTest, ARegularFileTargetIsNewAndNotALink) {
  TempDir dir;
  std::string existing = dir.path() + "/existing", link = dir.path() + "/link";
  ASSERT_NE(PrintTarget::regularFile(existing), nullptr);
  // The first target is already destroyed here, but its file remains, and that is enough to refuse
  // the path.
  EXPECT_EQ(PrintTarget::regularFile(existing), nullptr);
  // The link dangles. An ordinary creating open would follow it and make "elsewhere", which the
  // lstat below rules out.
  ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(PrintTarget::regularFile(link), nullptr);
  struct stat st {};
  EXPECT_NE(lstat((dir.path() + "/elsewhere").c_str(), &st), 0);
}

TEST_F(PrintTest, APluginWithoutAPrintEntryIsNotCalled) {
  tavohost::Instance* inst = embed();
  // The entry is cleared after embedding, so the instance exists and just the print function is
  // absent from the table.
  host->pluginFuncs().print = nullptr;
  EXPECT_FALSE(tavohost::printFullPage(*inst).delivered);
  EXPECT_FALSE(tavohost::printWithoutRecord(*inst));
  auto target = PrintTarget::pipe();
  EXPECT_FALSE(tavohost::printEmbedded(*inst, target->file()).delivered);
  EXPECT_EQ(target->finish(), "");
  EXPECT_TRUE(recorded(inst)->prints.empty());
}
