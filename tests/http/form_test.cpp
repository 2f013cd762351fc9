// Form decoding: the parameters of a query string or a form body.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/form.h"

namespace {

using namespace rotunda::http;

// A plus decodes to a space and %2F to a slash, so "a+b%2Fc" reads "a b/c". A name with nothing
// after "=", or with no "=" at all, is present with an empty value, while an absent name gives
// nullopt.
TEST(ParameterList, DecodesFormEncoding) {
    auto list = ParameterList::parseForm("Azimuth=12.5&ClientID=7&Text=a+b%2Fc&Empty=&Flag", ParameterList::Matching::Exact);
    // Fatal on failure, because the lines below dereference the result.
    ASSERT_TRUE(list);
    EXPECT_EQ(list->find("Azimuth"), "12.5");
    EXPECT_EQ(list->find("ClientID"), "7");
    EXPECT_EQ(list->find("Text"), "a b/c");
    EXPECT_EQ(list->find("Empty"), "");
    EXPECT_EQ(list->find("Flag"), "");
    EXPECT_EQ(list->find("Missing"), std::nullopt);
}

TEST(ParameterList, RefusesMalformedEscapes) {
    // One bad escape refuses the whole text, whether it is cut short, has a non-hex digit, sits in
    // a name or follows a good pair.
    for (const char* text : {"a=%", "a=%4", "a=%G1", "%zz=1", "a=1&b=%"}) {
        EXPECT_FALSE(ParameterList::parseForm(text, ParameterList::Matching::Exact)) << text;
    }
    EXPECT_TRUE(ParameterList::parseForm("a=%41%62", ParameterList::Matching::Exact));
}

TEST(ParameterList, NameMatchingFollowsTheMethod) {
    const char* text = "azimuth=10&CLIENTTRANSACTIONID=5&ClientTransactionID=6";
    auto get = ParameterList::parseForm(text, ParameterList::Matching::IgnoreCase);
    auto put = ParameterList::parseForm(text, ParameterList::Matching::Exact);
    ASSERT_TRUE(get && put);
    EXPECT_EQ(get->find("Azimuth"), "10");
    EXPECT_EQ(put->find("Azimuth"), std::nullopt);
    // Ignoring case, both spellings count as one name, giving 2; an exact match sees only the
    // second, whose value is 6.
    EXPECT_EQ(get->count("ClientTransactionID"), 2u);
    EXPECT_EQ(put->count("ClientTransactionID"), 1u);
    EXPECT_EQ(put->find("ClientTransactionID"), "6");
}

}  // namespace
