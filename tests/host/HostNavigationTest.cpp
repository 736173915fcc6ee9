// Script URLs: decoding and alert texts.
#include <gtest/gtest.h>

#include "Host.h"

using tavohost::makeNavigation;
using tavohost::parseAlert;
using tavohost::percentDecode;

// When isAlert is false, text is not compared; the test then expects the output string to be
// unchanged.
struct AlertCase {
  const char* script;
  bool isAlert;
  const char* text;
};

void PrintTo(const AlertCase& c, std::ostream* os) { *os << '"' << c.script << '"'; }

class AlertTest : public ::testing::TestWithParam<AlertCase> {};

TEST_P(AlertTest, Parses) {
  // The starting value shows whether a rejected script wrote to the output. It also tells
  // alert(''), which must set an empty text, from a script that was not parsed at all.
  std::string text = "untouched";
  EXPECT_EQ(parseAlert(GetParam().script, &text), GetParam().isAlert) << GetParam().script;
  EXPECT_EQ(text, GetParam().isAlert ? GetParam().text : "untouched");
}

// Only a single quoted literal counts as an alert, with spaces and a semicolon allowed around it.
// In alert('x\') the backslash escapes the last quote, so the literal never ends and the script is
// rejected.
INSTANTIATE_TEST_SUITE_P(
    Scripts, AlertTest,
    ::testing::Values(AlertCase{"alert('Hello')", true, "Hello"},
                      AlertCase{"alert(\"Hello\")", true, "Hello"},
                      AlertCase{"  alert( 'a b' ) ; ", true, "a b"},
                      AlertCase{"alert('')", true, ""},
                      AlertCase{"alert('it\\'s')", true, "it's"},
                      AlertCase{"alert('a\\nb')", true, "a\nb"},
                      AlertCase{"alert('x' + y)", false, ""},
                      AlertCase{"alert('a', 'b')", false, ""},
                      AlertCase{"alert('open", false, ""},
                      AlertCase{"alert('x\\')", false, ""},
                      AlertCase{"window.alert('x')", false, ""},
                      AlertCase{"alert(x)", false, ""}));

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  EXPECT_EQ(percentDecode("a%20b%27c"), "a b'c");
  EXPECT_EQ(percentDecode("100%"), "100%");
  EXPECT_EQ(percentDecode("%2"), "%2");
  // The malformed %zz is copied as it stands and decoding goes on after it, so %41 still becomes
  // A. One bad escape does not spoil the rest.
  EXPECT_EQ(percentDecode("%zz%41"), "%zzA");
}

TEST(MakeNavigation, TakesTheScriptOfAnyCaseOfTheScheme) {
  // The script is percent-decoded first and then parsed as an alert, which is why the %20 shows up
  // as a space in both script and alert.
  tavohost::Navigation n = makeNavigation(3, "JavaScript:alert('Not%20found')", "_current");
  EXPECT_EQ(n.instance, 3);
  EXPECT_TRUE(n.isScript);
  EXPECT_EQ(n.script, "alert('Not found')");
  EXPECT_TRUE(n.isAlert);
  EXPECT_EQ(n.alert, "Not found");
}

TEST(MakeNavigation, LeavesOtherURLsAlone) {
  tavohost::Navigation n = makeNavigation(1, "http://localhost/a%20b", "_self");
  EXPECT_FALSE(n.isScript);
  // Decoding applies to scripts only; a URL that is to be loaded must keep its escapes, or it
  // would name something else.
  EXPECT_EQ(n.url, "http://localhost/a%20b");
  EXPECT_EQ(n.script, "");
}
