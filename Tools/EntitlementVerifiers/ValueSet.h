// An insertion-ordered set of property-list values whose membership follows value equality: strings
// character for character, integers and reals by numeric value (1 and 1.0 are one member).
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "Foundation/Value.h"

namespace nolt {

// A hash consistent with veyla::Value equality: equal values hash equally.
std::size_t hashValue(const veyla::Value& value);

class ValueSet {
public:
    // Adds value unless an equal member is there; true when it was added.
    bool insert(const veyla::Value& value);
    bool contains(const veyla::Value& value) const;
    // The members, each once, in the order in which they were first inserted.
    const std::vector<veyla::Value>& members() const { return members_; }
    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }

private:
    std::vector<veyla::Value> members_;
    // Hash to the indexes of the members with that hash.
    std::unordered_multimap<std::size_t, std::size_t> index_;
};

}  // namespace nolt
