// link_holds.cpp - the holders of the dome's link.
#include "dome/link_holds.h"

namespace rotunda::dome {

// A name is in at most one of the two sets: it leaves waiting_ here, and await() skips a current
// holder. So release() and onlyOne() can add both sizes without counting anyone twice.
void LinkHolds::grant(const std::string& holder) {
    waiting_.erase(holder);
    holders_.insert(holder);
}

void LinkHolds::await(const std::string& holder) {
    if (!holders_.count(holder)) waiting_.insert(holder);
}

void LinkHolds::grantWaiting() {
    holders_.insert(waiting_.begin(), waiting_.end());
    waiting_.clear();
}

void LinkHolds::dropWaiting() { waiting_.clear(); }

std::size_t LinkHolds::release(const std::string& holder) {
    holders_.erase(holder);
    waiting_.erase(holder);
    return holders_.size() + waiting_.size();
}

void LinkHolds::linkEnded() {
    holders_.clear();
    followStarter_.clear();
}

// A name in neither set gives true only when both sets are empty (0 == 0).
bool LinkHolds::onlyOne(const std::string& holder) const {
    const std::size_t all = holders_.size() + waiting_.size();
    const std::size_t mine = holders_.count(holder) + waiting_.count(holder);
    return all == mine;
}

}  // namespace rotunda::dome
