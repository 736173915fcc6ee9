// The fragment of a document URL turned into viewer commands and aux
// documents, without a viewer: what the parser reports, in order, and what
// it leaves of the URL.
#include <gtest/gtest.h>

#include "NS_PDFXOpenParams.h"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Events as text: "name s:<text>" (text data, NUL checked and cut),
// "name i:<n>" (one 32-bit integer), "aux <owner> <address>", "refused".
class Recorder : public OpenParamHandler {
public:
    // Turns one command into a line of text so that a test can compare whole sequences. The name
    // decides how the data is read: six commands carry a 32-bit integer, the others a text whose
    // length includes its NUL. For zoom=200 the length is 4 and the event is "oszoom s:200". A
    // wrong length or a stray NUL fails the test from in here.
    void Command(const char* name, const void* data, size_t length) override
    {
        std::string event = std::string(name) + " ";
        const char* bytes = static_cast<const char*>(data);
        if (strcmp(name, "ospage") == 0 || strcmp(name, "osscrollbars") == 0 ||
            strcmp(name, "ostoolbar") == 0 || strcmp(name, "osstatusbar") == 0 ||
            strcmp(name, "osmessages") == 0 || strcmp(name, "osnavpanes") == 0) {
            EXPECT_EQ(length, 4u) << name;
            int32_t value = 0;
            // Copied bytewise, because an untyped pointer promises no alignment for an int32_t.
            memcpy(&value, bytes, sizeof value);
            event += "i:" + std::to_string(value);
        } else {
            EXPECT_GE(length, 1u) << name;
            EXPECT_EQ(bytes[length - 1], '\0') << name;
            EXPECT_EQ(strlen(bytes), length - 1) << name << ": one NUL, at the end";
            event += "s:" + std::string(bytes, length - 1);
        }
        events.push_back(event);
    }
    void AuxDocument(const char* owner, const char* address) override
    {
        events.push_back(std::string("aux ") + owner + " " + address);
    }
    void AuxNotAllowed() override { events.push_back("refused"); }

    std::vector<std::string> events;
};

std::string Repeat(const std::string& text, size_t times)
{
    std::string result;
    for (size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// "p1&p2&...&pn" with parameters that are named destinations.
std::string Destinations(int first, int last)
{
    std::string text;
    // The separator goes before every name but the first: 1 to 3 gives "d1&d2&d3".
    for (int i = first; i <= last; ++i)
        text += (i == first ? "" : "&") + std::string("d") + std::to_string(i);
    return text;
}

// The events expected for Destinations over the same range, in the same order. A range narrower
// than the URL's describes parameters that were left out.
std::vector<std::string> NamedDestEvents(int first, int last)
{
    std::vector<std::string> events;
    for (int i = first; i <= last; ++i)
        events.push_back("osnameddest s:d" + std::to_string(i));
    return events;
}

// One row of the table. The label also becomes part of the test's name, so two labels must still
// differ once their punctuation and spaces have turned into underscores.
struct Case {
    const char* label;
    std::string url;
    std::vector<std::string> events;  // after "setAuxURL" (checked on its own)
    std::string urlAfter;             // the URL as a C string afterwards
};

// Test names carry the label; the URL is shown when a case fails.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.label;
}

// It has no '#', so a URL that ends up equal to it has lost its whole fragment.
const std::string kBase = "http://host/doc.pdf";

std::vector<Case> Cases()
{
    // These two lengths sit on either side of the limit for a parameter name. With 46 characters
    // the part before '=' counts as a name, here an aux owner with the bad address "v". With 47
    // the whole parameter, '=' included, is a destination.
    const std::string name46(46, 'n');
    const std::string name47(47, 'n');
    // Pages are sent counted from zero: 3 becomes 2, and -5 becomes -6. The lowest 32-bit integer
    // has no predecessor, so it sends nothing. A rectangle x,y,width,height becomes left, y plus
    // height, right, y: 10,20,300,400 gives 10, 420, 310, 20. The longest rectangle text accepted
    // here has 61 characters; a longer one is dropped, not cut, whereas a view name is cut to 50.
    std::vector<Case> cases = {
        {"page and zoom", kBase + "#page=3&zoom=200", {"ospage i:2", "oszoom s:200"}, kBase},
        {"named destination", kBase + "#Chapter4", {"osnameddest s:Chapter4"}, kBase},
        {"names lower-cased", kBase + "#PAGE=1", {"ospage i:0"}, kBase},
        {"page in words", kBase + "#page=three", {}, kBase},
        {"page as %d reads it", kBase + "#page= 7x", {"ospage i:6"}, kBase},
        {"page negative", kBase + "#page=-5", {"ospage i:-6"}, kBase},
        {"page beyond 32 bits", kBase + "#page=99999999999", {}, kBase},
        {"page at the lowest integer", kBase + "#page=-2147483648", {}, kBase},
        {"view rectangle", kBase + "#viewrect=10,20,300,400",
         {"osviewrect s:null,FitR,10.0,420.0,310.0,20.0"}, kBase},
        {"view rectangle of three numbers", kBase + "#viewrect=10,20,300", {}, kBase},
        {"view rectangle that just fits", kBase + "#viewrect=1e9,1e9,1e9,1e9",
         {"osviewrect s:null,FitR,1000000000.0,2000000000.0,2000000000.0,1000000000.0"}, kBase},
        {"view rectangle too long for its text", kBase + "#viewrect=1e12,1e12,1e12,1e12", {},
         kBase},
        {"view rectangle of the largest numbers", kBase + "#viewrect=3e38,3e38,3e38,3e38", {},
         kBase},
        {"view", kBase + "#view=FitH", {"osview s:null,FitH"}, kBase},
        {"view cut at 50 characters", kBase + "#view=" + std::string(60, 'v'),
         {"osview s:null," + std::string(50, 'v')}, kBase},
        {"scrollbar is plural", kBase + "#scrollbar=0", {"osscrollbars i:0"}, kBase},
        {"toolbar in words", kBase + "#toolbar=no", {}, kBase},
        {"integer switches",
         kBase + "#toolbar=1&statusbar=0&messages=1&navpanes=0",
         {"ostoolbar i:1", "osstatusbar i:0", "osmessages i:1", "osnavpanes i:0"}, kBase},
        {"texts",
         kBase + "#nameddest=Intro&pagemode=bookmarks&search=a%20b&highlight=1,2,3,4",
         {"osnameddest s:Intro", "ospagemode s:bookmarks", "ossearch s:a%20b",
          "oshighlight s:1,2,3,4"},
         kBase},
        {"empty value", kBase + "#zoom=", {"oszoom s:"}, kBase},
        {"only the last '#'", kBase + "#a#b", {"osnameddest s:b"}, kBase + "#a"},
        {"empty fragment", kBase + "#", {"osnameddest s:"}, kBase},
        {"empty parameters", kBase + "#a&&b",
         {"osnameddest s:a", "osnameddest s:", "osnameddest s:b"}, kBase},
        {"46 characters make a name", kBase + "#" + name46 + "=v", {"refused"}, kBase},
        {"47 characters are a destination", kBase + "#" + name47 + "=v",
         {"osnameddest s:" + name47 + "=v"}, kBase},
        {"aux document with a query", kBase + "#aux=http://other/a.pdf?x=1&y=2",
         {"aux aux http://other/a.pdf?x=1&y=2"}, kBase},
        {"aux owner as written, scheme in any case", kBase + "#MyDoc=HTTPS://other/b.pdf",
         {"aux MyDoc HTTPS://other/b.pdf"}, kBase},
        {"aux address from the fragment's first '='", kBase + "#page=2&aux=http://other/c.pdf",
         {"ospage i:1", "refused"}, kBase},
        {"aux of another scheme", kBase + "#aux=ftp://other/d.pdf", {"refused"}, kBase},
        {"aux of a short address", kBase + "#aux=http", {"refused"}, kBase},
        {"aux ends the fragment", kBase + "#zoom=1&aux=x&page=4",
         {"oszoom s:1", "refused"}, kBase},
        {"destination before an aux document", kBase + "#top&aux=http://other/e.pdf",
         {"osnameddest s:top", "aux aux http://other/e.pdf"}, kBase},
        {"sixteen parameters", kBase + "#" + Destinations(1, 16), NamedDestEvents(1, 16), kBase},
        {"twenty parameters", kBase + "#" + Destinations(1, 20), NamedDestEvents(5, 20),
         kBase + "#" + Destinations(1, 4)},
    };
    // The last row shows the limit of sixteen parameters. They are counted from the end of the
    // URL: of twenty, d5 to d20 are reported, and d1 to d4 stay in the URL behind the '#'.
    return cases;
}

class OpenParamsTable : public ::testing::TestWithParam<Case> {};

TEST_P(OpenParamsTable, CommandsInURLOrderAndTheURLCut)
{
    const Case& c = GetParam();
    // The parser cuts the URL in place, so it needs a writable copy with its own NUL. The row
    // itself stays intact for the comparisons below.
    std::vector<char> url(c.url.begin(), c.url.end());
    url.push_back('\0');
    Recorder recorder;
    ParseOpenParameters(url.data(), recorder);

    // The last '#' starts the fragment, so "#a#b" gives "#b". Every row needs a '#': without one
    // rfind returns npos and substr throws.
    const std::string fragment = c.url.substr(c.url.rfind('#'));
    ASSERT_FALSE(recorder.events.empty());
    // The raw fragment is sent ahead of the commands made from it, so it is checked here once and
    // left out of the rows.
    EXPECT_EQ(recorder.events[0], "setAuxURL s:" + fragment);
    std::vector<std::string> rest(recorder.events.begin() + 1, recorder.events.end());
    EXPECT_EQ(rest, c.events) << c.url;
    // Reading as a C string stops at the NUL the parser wrote, which shows where the URL was cut.
    EXPECT_EQ(std::string(url.data()), c.urlAfter) << c.url;
}

INSTANTIATE_TEST_SUITE_P(Fragments, OpenParamsTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a name,
                             // so "page and zoom" becomes "page_and_zoom". The cast matters
                             // because isalnum is undefined for negative char values.
                             std::string name;
                             for (const char* p = info.param.label; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(OpenParams, URLWithoutFragmentSendsNothing)
{
    // The '&' and '=' of a query are not parameters for the viewer. Without a '#' not even
    // "setAuxURL" is sent, and the URL stays whole.
    char url[] = "http://host/doc.pdf?a=1&b=2";
    Recorder recorder;
    ParseOpenParameters(url, recorder);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_STREQ(url, "http://host/doc.pdf?a=1&b=2");
}

TEST(OpenParams, NullURLSendsNothing)
{
    Recorder recorder;
    ParseOpenParameters(nullptr, recorder);
    EXPECT_TRUE(recorder.events.empty());
}

// The copy sent as "setAuxURL" holds the '#' and 1038 characters more.
TEST(OpenParams, LongFragmentIsCutForTheViewer)
{
    std::string fragment = "#" + Repeat("abcdefghij", 150);  // 1501 characters
    std::string text = kBase + fragment;
    std::vector<char> url(text.begin(), text.end());
    url.push_back('\0');
    Recorder recorder;
    ParseOpenParameters(url.data(), recorder);
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0], "setAuxURL s:" + fragment.substr(0, 1039));
    // Only the copy is cut. The destination is taken from the URL itself and arrives with all 1500
    // characters.
    EXPECT_EQ(recorder.events[1], "osnameddest s:" + fragment.substr(1));
}

// An aux parameter whose '=' lies beyond the viewer's copy has no address
// to check there: it is refused.
TEST(OpenParams, AuxAddressBeyondTheCopyIsRefused)
{
    // The '=' is at index 1105 of the fragment (the '#', 1100 letters, the '&' and "aux" come
    // before it), while the copy ends at index 1038. The address would otherwise be acceptable, so
    // its position alone causes the refusal.
    std::string fragment = "#" + std::string(1100, 'x') + "&aux=http://other/f.pdf";
    std::string text = kBase + fragment;
    std::vector<char> url(text.begin(), text.end());
    url.push_back('\0');
    Recorder recorder;
    ParseOpenParameters(url.data(), recorder);
    ASSERT_EQ(recorder.events.size(), 3u);
    // The parameter before the refused one is still reported, and in full.
    EXPECT_EQ(recorder.events[1], "osnameddest s:" + std::string(1100, 'x'));
    EXPECT_EQ(recorder.events[2], "refused");
}

}  // namespace
