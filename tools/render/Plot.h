/*
 * Measures audio as it streams past and turns two such measurements, one of the input and one of
 * the output, into a single picture. Blocks go in through add, which keeps running totals for the
 * level figures and, when a plot is wanted, folds the same samples into a fixed number of waveform
 * columns and a summed power spectrum. The drawing functions only read those results, so plotImage
 * belongs after the last block. Memory for the measurements does not grow with the length of the
 * audio.
 */
#pragma once

#include <juce_dsp/juce_dsp.h>
#include <juce_graphics/juce_graphics.h>

#include "editor/Palette.h"

#include <limits>
#include <vector>

// Levels for the summary and what the plot draws, gathered block by block as
// the audio goes past, and the plot itself.
namespace
{
juce::String dbText (double db)
{
    // Silence has no finite level: toDb gives minus infinity for it, and that is spelled out here.
    return std::isfinite (db) ? juce::String (db, 1) : juce::String ("-inf");
}

// One instance follows one signal. The getters describe whatever has been added so far, so they
// can be read at any point.
class Watch
{
public:
    static constexpr int columns = 1100; // the plot's waveform width
    static constexpr int fftOrder = 12, fftSize = 1 << fftOrder;

    // Levels only, or also the waveform and spectrum for a plot.
    Watch (juce::int64 totalFrames, bool forPlot) : total (std::max<juce::int64> (1, totalFrames)), plotting (forPlot)
    {}

    // A sample that is not a number, or is infinite, counts as the silence
    // the plug-in makes of it.
    static float heard (float x) { return std::isfinite (x) ? x : 0.0f; }

    // Reads the first n frames, so n must not exceed what the block holds. Successive blocks must
    // follow each other in time and keep the same channel count, since the column position and the
    // spectrum's frames run on from call to call.
    void add (const juce::AudioBuffer<float>& block, int n)
    {
        const int channels = block.getNumChannels();
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float x = heard (block.getSample (ch, i));
                peak = std::max (peak, std::abs (x));
                sumOfSquares += (double) x * x;
                // Tests the raw sample, because heard has already turned a bad one into 0.
                nonFinite += std::isfinite (block.getSample (ch, i)) ? 0 : 1;
            }
        samples += (juce::int64) channels * n;
        if (! plotting)
            return;

        // Allocates on the first block and leaves the columns alone afterwards. Ranges start at
        // zero, not at the first sample, so each column includes the centre line.
        waveforms.resize ((size_t) channels, std::vector<std::pair<float, float>> (columns, { 0.0f, 0.0f }));
        for (int i = 0; i < n; ++i, ++frame)
        {
            // Scales the frame number to a column: with a total of 110000, frame 250 gives 250 *
            // 1100 / 110000 = 2. Frames beyond the announced total gather in the last column
            // instead of running off the end.
            const auto column = (size_t) std::min<juce::int64> (columns - 1, frame * columns / total);
            float mono = 0.0f;
            for (int ch = 0; ch < channels; ++ch)
            {
                const float x = heard (block.getSample (ch, i));
                auto& range = waveforms[(size_t) ch][column];
                range.first = std::min (range.first, x);
                range.second = std::max (range.second, x);
                mono += x / (float) channels;
            }
            addToSpectrum (mono);
        }
    }

    double peakDb() const { return toDb (peak); }
    double rmsDb() const { return toDb (std::sqrt (sumOfSquares / (double) std::max<juce::int64> (1, samples))); }
    // Also false when nothing has been added, as 0 < 0 fails.
    bool heldAFiniteSample() const { return nonFinite < samples; }
    juce::int64 nonFiniteSamples() const { return nonFinite; }
    juce::int64 samplesSeen() const { return samples; }

    // Per channel, the lowest and highest sample of each column of the waveform.
    const std::vector<std::vector<std::pair<float, float>>>& columnRanges() const { return waveforms; }

    // Averaged Hann-windowed power at bin k, in dB; nothing if too short for one frame.
    std::optional<double> spectrumDb (size_t k) const
    {
        if (spectrumFrames == 0)
            return {};
        // A full-scale sine centred on a bin peaks at fftSize / 4 = 1024 under a Hann window (half
        // the size, halved again by the window's mean), so dividing by its square makes that sine
        // read 0 dB. The 1e-12 keeps the logarithm finite and puts silence at -120 dB.
        const double norm = (double) spectrumFrames * (fftSize / 4.0) * (fftSize / 4.0);
        return 10.0 * std::log10 (power[std::min (k, power.size() - 1)] / norm + 1e-12);
    }

private:
    static double toDb (double v) { return v > 0.0 ? 20.0 * std::log10 (v) : -std::numeric_limits<double>::infinity(); }

    // Frames of fftSize samples every half frame, as they complete.
    void addToSpectrum (float mono)
    {
        recent.push_back (mono);
        if ((int) recent.size() < fftSize)
            return;
        // The transform works in place, so the last frame's results must be cleared before new
        // samples go in.
        std::fill (fftData.begin(), fftData.end(), 0.0f);
        for (int i = 0; i < fftSize; ++i)
            fftData[(size_t) i] = recent[(size_t) i]
                                  * (0.5f - 0.5f * std::cos (juce::MathConstants<float>::twoPi * (float) i / fftSize));
        fft.performFrequencyOnlyForwardTransform (fftData.data(), true);
        for (size_t k = 0; k < power.size(); ++k)
            power[k] += (double) fftData[k] * fftData[k];
        ++spectrumFrames;
        // Keeps the newer half as the start of the next frame: the first frame completes after
        // 4096 samples, each later one after 2048 more.
        recent.erase (recent.begin(), recent.begin() + fftSize / 2);
    }

    juce::int64 total, frame = 0, samples = 0, nonFinite = 0;
    bool plotting;
    float peak = 0.0f;
    double sumOfSquares = 0.0;
    std::vector<std::vector<std::pair<float, float>>> waveforms;
    juce::dsp::FFT fft { fftOrder };
    // The transform needs twice fftSize floats of room, though only the first half is filled with
    // samples.
    std::vector<float> recent, fftData = std::vector<float> (2 * fftSize);
    // Bins from 0 Hz to half the sample rate, both included: 2049 of them.
    std::vector<double> power = std::vector<double> (fftSize / 2 + 1, 0.0);
    int spectrumFrames = 0;
};

// Left and right in lanes of their own, full scale marked, seconds along the bottom.
void drawWaveform (juce::Graphics& g, const Watch& w, juce::Rectangle<int> area, const juce::String& name,
                   juce::Colour colour, double seconds)
{
    const auto ink = inkColour, rule = dustColour;
    g.setColour (ink);
    g.drawText (name, area.getX(), area.getY() - 22, area.getWidth(), 20, juce::Justification::centredLeft);
    const auto& channels = w.columnRanges();
    // With no audio gathered there is still one lane, drawn as an empty box.
    const int lanes = std::max<int> (1, (int) channels.size());
    for (int lane = 0; lane < lanes; ++lane)
    {
        const auto box =
            area.withHeight (area.getHeight() / lanes).withY (area.getY() + lane * area.getHeight() / lanes);
        g.setColour (rule);
        g.drawRect (box);
        g.drawHorizontalLine (box.getCentreY(), (float) box.getX(), (float) box.getRight());
        g.setColour (ink);
        g.setFont (juce::FontOptions (11.0f));
        g.drawText ("+1", box.getX() - 30, box.getY(), 26, 12, juce::Justification::centredRight);
        g.drawText ("0", box.getX() - 30, box.getCentreY() - 6, 26, 12, juce::Justification::centredRight);
        g.drawText ("-1", box.getX() - 30, box.getBottom() - 12, 26, 12, juce::Justification::centredRight);
        if (lanes == 2)
            g.drawText (lane == 0 ? "L" : "R", box.getRight() + 4, box.getCentreY() - 6, 20, 12,
                        juce::Justification::centredLeft);
        g.setFont (juce::FontOptions (15.0f));
        if (lane >= (int) channels.size())
            continue;
        g.setColour (colour);
        const float half = (float) box.getHeight() * 0.5f;
        const float cy = (float) box.getCentreY();
        for (int x = 0; x < box.getWidth(); ++x)
        {
            // One column per pixel: the area must be no wider than Watch::columns, or this reads
            // past the end.
            const auto [lo, hi] = channels[(size_t) lane][(size_t) x];
            // Pixel rows grow downwards, so the highest sample gives the top of the line. The
            // extra pixel keeps silence visible as a thin line.
            g.drawVerticalLine (box.getX() + x, cy - juce::jlimit (-1.0f, 1.0f, hi) * half,
                                cy - juce::jlimit (-1.0f, 1.0f, lo) * half + 1.0f);
        }
    }
    // A tick at round seconds, about ten along the width.
    const double step = std::pow (10.0, std::floor (std::log10 (std::max (seconds, 1e-3) / 10.0 * 2.0)));
    // seconds / step lies between 5 and 50. For 45 s the step is 1 and the tick 5; for 10 s the
    // step is 1 and the tick 2; for 60 s both are 10.
    const double tick = seconds / step > 20.0 ? step * 5.0 : seconds / step > 8.0 ? step * 2.0 : step;
    g.setFont (juce::FontOptions (11.0f));
    for (double t = 0.0; t <= seconds; t += tick)
    {
        const int x = area.getX() + (int) (area.getWidth() * t / std::max (seconds, 1e-9));
        g.setColour (rule);
        g.drawVerticalLine (x, (float) area.getBottom(), (float) area.getBottom() + 4.0f);
        g.setColour (ink);
        g.drawText (juce::String (t, tick < 1.0 ? 2 : 0) + " s", x - 30, area.getBottom() + 4, 60, 12,
                    juce::Justification::centred);
    }
    // The next title is drawn without setting a font, so the larger size must be put back.
    g.setFont (juce::FontOptions (15.0f));
}

// Spectra: averaged Hann-windowed frames, log frequency axis.
void drawSpectra (juce::Graphics& g, const Watch& in, const Watch& out, juce::Rectangle<int> area, double rate)
{
    const auto ink = inkColour, teal = tealColour, rule = dustColour;
    const double fLo = 20.0, fHi = std::min (20000.0, rate / 2);
    g.setColour (ink);
    g.drawText ("Spectrum, input and output (dB, 20 Hz to " + juce::String ((int) fHi) + " Hz)", area.getX(),
                area.getY() - 22, area.getWidth(), 20, juce::Justification::centredLeft);
    g.setColour (rule);
    g.drawRect (area);
    for (double f : { 100.0, 1000.0, 10000.0 })
        if (f < fHi)
        {
            // Equal ratios take equal widths: with fHi at 20 kHz, 1 kHz lies log (50) / log (1000)
            // = 0.57 of the way across.
            const int x = area.getX() + (int) (area.getWidth() * std::log (f / fLo) / std::log (fHi / fLo));
            g.setColour (rule);
            g.drawVerticalLine (x, (float) area.getY(), (float) area.getBottom());
            g.setColour (ink);
            g.drawText (f >= 1000.0 ? juce::String ((int) (f / 1000)) + " kHz" : juce::String ((int) f) + " Hz", x + 4,
                        area.getBottom() - 20, 80, 18, juce::Justification::centredLeft);
        }
    // The height spans 100 dB with 0 dB at the top, so -20 dB lies a fifth of the way down.
    for (int db = -20; db > -100; db -= 20)
    {
        const float y = (float) area.getY() + (float) area.getHeight() * (float) -db / 100.0f;
        g.setColour (rule);
        g.drawHorizontalLine ((int) y, (float) area.getX(), (float) area.getRight());
        g.setColour (ink);
        g.drawText (juce::String (db) + " dB", area.getX() + 4, (int) y - 18, 60, 16, juce::Justification::centredLeft);
    }
    for (const auto& [w, colour] : { std::pair<const Watch*, juce::Colour> { &in, ink }, { &out, teal } })
    {
        juce::Path curve;
        for (int x = 0; x < area.getWidth(); ++x)
        {
            const double f = fLo * std::pow (fHi / fLo, (double) x / area.getWidth());
            // Nearest bin to this pixel's frequency: at 48 kHz, 20 Hz is 1.7 bins up and takes bin
            // 2. Neighbouring pixels at the low end share a bin.
            const auto db = w->spectrumDb ((size_t) std::lround (f * Watch::fftSize / rate));
            // Fails at the first pixel or not at all, so a signal shorter than one frame leaves
            // the path empty.
            if (! db.has_value())
                break;
            const float y = (float) area.getY()
                            + (float) area.getHeight() * (float) juce::jlimit (0.0, 1.0, -*db / 100.0);
            if (x == 0)
                curve.startNewSubPath ((float) area.getX(), y);
            else
                curve.lineTo ((float) (area.getX() + x), y);
        }
        g.setColour (colour);
        g.strokePath (curve, juce::PathStrokeType (1.5f));
    }
}

juce::Image plotImage (const Watch& in, const Watch& out, double rate, juce::int64 frames, const juce::String& title)
{
    constexpr int width = 1200, height = 900, margin = 50;
    // drawWaveform indexes the columns by pixel, so the two widths have to agree.
    static_assert (width - 2 * margin == Watch::columns);
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    // The plug-in's own palette.
    g.fillAll (creamColour);
    g.setColour (inkColour);
    g.setFont (juce::FontOptions (17.0f, juce::Font::bold));
    g.drawText (title, margin, 6, width - 2 * margin, 22, juce::Justification::centredLeft);
    g.setFont (juce::FontOptions (15.0f));

    // Sets the time axis only. The columns were placed by the total each Watch was given, so
    // frames must be that same count for the ticks to line up.
    const double seconds = (double) frames / rate;
    // The gaps between areas hold what is drawn outside them: titles 22 pixels above, second marks
    // 16 below, and scale labels in the left margin.
    drawWaveform (g, in, { margin, 60, width - 2 * margin, 200 }, "Input", inkColour, seconds);
    drawWaveform (g, out, { margin, 320, width - 2 * margin, 200 }, "Output", tealColour, seconds);
    drawSpectra (g, in, out, { margin, 600, width - 2 * margin, 250 }, rate);
    return image;
}
} // namespace
