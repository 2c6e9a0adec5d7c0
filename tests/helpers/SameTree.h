#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstring>
#include <vector>

// Whether the tree built from core's reading holds what the framework's own
// tree of the same text does: type, properties in order, children. A
// property the framework's tree names with nothing (from an attribute called
// just "base64:") has no place in a tree, and ours leaves it out. The
// framework's own comparison hands an empty block's null data to memcmp.
inline bool sameTree (const juce::ValueTree& ours, const juce::ValueTree& framework)
{
    std::vector<juce::Identifier> named;
    for (int i = 0; i < framework.getNumProperties(); ++i)
        if (framework.getPropertyName (i).isValid())
            named.push_back (framework.getPropertyName (i));
    if (ours.getType() != framework.getType() || ours.getNumProperties() != (int) named.size()
        || ours.getNumChildren() != framework.getNumChildren())
        return false;
    for (int i = 0; i < ours.getNumProperties(); ++i)
    {
        const auto name = ours.getPropertyName (i);
        if (name != named[(size_t) i])
            return false;
        const auto &x = ours[name], &y = framework[name];
        if (x.isBinaryData() || y.isBinaryData())
        {
            const auto* p = x.getBinaryData();
            const auto* q = y.getBinaryData();
            if (p == nullptr || q == nullptr || p->getSize() != q->getSize()
                || (p->getSize() > 0 && std::memcmp (p->getData(), q->getData(), p->getSize()) != 0))
                return false;
        }
        else if (x != y)
            return false;
    }
    for (int i = 0; i < ours.getNumChildren(); ++i)
        if (! sameTree (ours.getChild (i), framework.getChild (i)))
            return false;
    return true;
}
