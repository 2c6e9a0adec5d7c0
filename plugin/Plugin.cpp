// The plug-in's one translation unit: the processor, its editor and the tone
// engine live in an anonymous namespace here; the framework reaches them only
// through createPluginFilter.
#include "plugin/Processor.h"
#include "editor/PanelEditor.h"

namespace
{
juce::AudioProcessorEditor* Processor::createEditor()
{
    return new PanelEditor (*this, parameters);
}
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Processor();
}
