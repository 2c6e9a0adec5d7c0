#pragma once

#include "core/Parameters.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
// What the panel's controls attach to: whatever holds the values (the
// processor's parameter tree, or a host's values through the embedding seam).
// An attachment moves its control when the value changes and the value when
// the control moves, for as long as the panel keeps it.
class PanelBinding
{
public:
    struct Attachment
    {
        virtual ~Attachment() = default;
    };

    virtual ~PanelBinding() = default;
    virtual std::unique_ptr<Attachment> attach (const ParameterInfo&, juce::Slider&) = 0;
    virtual std::unique_ptr<Attachment> attach (const ParameterInfo&, juce::Button&) = 0;
};
} // namespace
