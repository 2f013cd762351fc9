// link_holds.h - who keeps the dome's link up.
//
// Several users share one link to the controller: every client that
// connected (each known by its own name, a front end's client identifier),
// and the safety watch, which takes a hold of its own when it must close
// the shutter, so that no client's disconnect ends the link under that
// close. The follower holds nothing: it follows on the link a client made.
//
// A hold is granted once the link is up for its holder, and is given back
// by that holder's disconnect; the link ends when the last holder lets go,
// and when it ends every hold goes with it. A connect that waits for the
// link to be made (asynchronously, by the poller) is a waiting holder until
// then: granted when the link comes up, dropped when it could not be made;
// a link that ends meanwhile leaves it waiting for the next.
//
// Not thread-safe: the owner guards it (the dome service, under its state
// lock).
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace rotunda::dome {

// The safety watch's own hold.
inline constexpr const char* kSafetyHolder = "the safety watch";
// A user of the service that does not name itself.
inline constexpr const char* kUnnamedHolder = "an unnamed client";

class LinkHolds {
public:
    // `holder` has the link (it is up for it); again: nothing changes.
    void grant(const std::string& holder);
    // `holder` waits for the link to be made.
    void await(const std::string& holder);
    // The link came up: every waiting holder has it.
    void grantWaiting();
    // The link could not be made: the waiting holders have nothing.
    void dropWaiting();
    // `holder` lets go (of a hold or of its wait); the number of holders
    // and waiting holders left. Letting go of nothing changes nothing.
    std::size_t release(const std::string& holder);
    // The link ended: nobody holds it (those waiting go on waiting).
    void linkEnded();

    bool holds(const std::string& holder) const { return holders_.count(holder) > 0; }
    // True when letting go of `holder` would leave nobody holding or
    // waiting: its disconnect would end the link.
    bool onlyOne(const std::string& holder) const;
    // Holders and waiting holders together.
    bool empty() const { return holders_.empty() && waiting_.empty(); }
    std::size_t count() const { return holders_.size(); }

    // Who started following the telescope ("" when it is not known, or
    // nobody did): its disconnect ends the follow.
    void followStartedBy(const std::string& holder) { followStarter_ = holder; }
    const std::string& followStarter() const { return followStarter_; }

private:
    std::set<std::string> holders_;
    std::set<std::string> waiting_;
    std::string followStarter_;
};

}  // namespace rotunda::dome
