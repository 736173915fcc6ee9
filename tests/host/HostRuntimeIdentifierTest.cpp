// Identifiers: interned strings and integers, their names in NPN_MemAlloc memory.
#include <climits>

#include "RuntimeFixture.h"

// Interns strings and integers through the browser function table and compares the returned
// pointers, since equal input must give an equal identifier. The way back, through
// utf8fromidentifier and intfromidentifier, is tried with the right kind, the wrong kind and
// pointers that were never interned. The fixture's b() is the shared way to the table.
class IdentifierTest : public BareHostTest {
 protected:
  const NPNetscapeFuncs& b() { return host->browserFuncs(); }
};

TEST_F(IdentifierTest, TheSameStringGivesTheSameIdentifier) {
  NPIdentifier a = b().getstringidentifier("postMessage");
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b().getstringidentifier("postMessage"), a);
  EXPECT_NE(b().getstringidentifier("postmessage"), a);
  EXPECT_TRUE(b().identifierisstring(a));
  EXPECT_EQ(b().getstringidentifier(nullptr), nullptr);
}

TEST_F(IdentifierTest, ManyAtOnceMatchOneByOne) {
  const NPUTF8* names[] = {"length", "push", nullptr, "length"};
  NPIdentifier ids[4] = {};
  b().getstringidentifiers(names, 4, ids);
  EXPECT_EQ(ids[0], b().getstringidentifier("length"));
  EXPECT_EQ(ids[1], b().getstringidentifier("push"));
  EXPECT_EQ(ids[2], nullptr);
  EXPECT_EQ(ids[3], ids[0]);
}

TEST_F(IdentifierTest, IntegerIdentifiersAreInternedApartFromStrings) {
  NPIdentifier five = b().getintidentifier(5);
  EXPECT_EQ(b().getintidentifier(5), five);
  EXPECT_NE(b().getstringidentifier("5"), five);
  EXPECT_FALSE(b().identifierisstring(five));
  EXPECT_EQ(b().intfromidentifier(five), 5);
  EXPECT_EQ(b().intfromidentifier(b().getintidentifier(-7)), -7);
  // A string identifier has no integer value even when it spells one: "5" gives INT32_MIN, not 5.
  EXPECT_EQ(b().intfromidentifier(b().getstringidentifier("5")), INT32_MIN);
  EXPECT_EQ(b().utf8fromidentifier(five), nullptr);
}

TEST_F(IdentifierTest, NameIsAFreshMemAllocCopy) {
  std::size_t before = tavohost::liveBlocks();
  NPIdentifier id = b().getstringidentifier("messageHandler");
  NPUTF8* first = b().utf8fromidentifier(id);
  NPUTF8* second = b().utf8fromidentifier(id);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "messageHandler");
  EXPECT_NE(first, second);
  // The count was taken before interning, so exactly two new blocks also shows that the interned
  // name itself takes no counted block. Both copies belong to the caller.
  EXPECT_EQ(tavohost::liveBlocks(), before + 2);
  std::size_t badBefore = tavohost::badFrees();
  b().memfree(first);
  b().memfree(second);
  EXPECT_EQ(tavohost::liveBlocks(), before);
  EXPECT_EQ(tavohost::badFrees(), badBefore);
}

TEST_F(IdentifierTest, WhatIsNoIdentifierIsRefused) {
  int notAnIdentifier = 0;
  // A readable, non-null address, so a null check alone could not refuse it.
  EXPECT_FALSE(b().identifierisstring(&notAnIdentifier));
  EXPECT_EQ(b().utf8fromidentifier(&notAnIdentifier), nullptr);
  EXPECT_EQ(b().intfromidentifier(nullptr), INT32_MIN);
}
