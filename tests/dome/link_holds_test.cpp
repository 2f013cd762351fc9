// Who holds the dome's link: the rules the service's connect and
// disconnect stand on.
#include <gtest/gtest.h>

#include "dome/link_holds.h"

namespace {

using rotunda::dome::LinkHolds;

TEST(LinkHolds, TheLastHolderToLetGoEndsTheLinkWhoeverElseAsked) {
    LinkHolds h;
    EXPECT_TRUE(h.onlyOne("a")) << "nobody holds: any disconnect ends the link";
    h.grant("a");
    h.grant("a");
    h.grant("b");
    EXPECT_EQ(h.count(), 2u) << "a second connect of one holder holds once";
    EXPECT_FALSE(h.onlyOne("a"));
    EXPECT_FALSE(h.onlyOne("c")) << "one that holds nothing ends nothing";
    EXPECT_EQ(h.release("c"), 2u);
    EXPECT_EQ(h.release("b"), 1u);
    EXPECT_TRUE(h.onlyOne("a"));
    EXPECT_EQ(h.release("a"), 0u);
    EXPECT_TRUE(h.empty());
}

TEST(LinkHolds, AConnectWaitingWhileTheLinkEndsWaitsForTheNext) {
    LinkHolds h;
    h.grant("a");
    h.followStartedBy("a");
    h.await("b");
    EXPECT_FALSE(h.onlyOne("a")) << "a waiting connect wants the link too";
    // The link ends (a's disconnect was already under way): a's hold and
    // its follow go, b still waits, and gets the next link.
    h.linkEnded();
    EXPECT_FALSE(h.holds("a"));
    EXPECT_EQ(h.followStarter(), "");
    EXPECT_FALSE(h.empty());
    EXPECT_FALSE(h.holds("b"));
    h.grantWaiting();
    EXPECT_TRUE(h.holds("b"));
    // A link that could not be made leaves the waiting ones with nothing.
    h.await("c");
    h.dropWaiting();
    EXPECT_FALSE(h.holds("c"));
    EXPECT_EQ(h.release("b"), 0u);
}

}  // namespace
