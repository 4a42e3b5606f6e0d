// A scripted measurement: the arm hands out the given samples (and button events) one per wait,
// the test stops once all were handled, and gets back the sink's calls.
#pragma once

#include "tests/plugin/plugin_fixture.h"

struct Step {
    double x;
    int button1 = 0;
    int button2 = 0;
    bool event = false;  // a button event through the callback instead of a sample
};

inline Step S(double x, int button1 = 0, int button2 = 0) {
    return Step{x, button1, button2, false};
}
inline Step E(int button1, int button2) {
    return Step{0, button1, button2, true};
}

using Calls = std::vector<std::string>;

// The direction the arm reports with the sample at x: never the point record's initial
// (0, 0, 1), and different from one sample to the next.
inline std::array<double, 3> directionAt(double x) {
    return {0.6, -0.8, x};
}

// Every point record the sink received carries the direction of its own sample.
inline void expectDirectionsOfTheirSamples(const testenv::RecordingSink& sink) {
    for (const testenv::RecordingSink::Point& p : sink.points()) {
        EXPECT_EQ(p.direction, directionAt(p.position[0])) << "at x = " << p.position[0];
    }
}

class SessionTest : public PluginTest {
  protected:
    Calls session(int32_t buttonMode, int32_t detect, const std::vector<Step>& steps) {
        connect();
        plugin->ButtonModeSet(buttonMode);
        plugin->DetectSet(detect);
        queue(steps);
        EXPECT_EQ(plugin->MeasureStart(&sink), 0);
        EXPECT_EQ(arm->waitUntilConsumed(20000), 1);
        EXPECT_EQ(plugin->MeasureStop(), 0);
        EXPECT_EQ(plugin->Connect(0), 0);
        EXPECT_EQ(sink.badRecords.load(), 0);
        expectDirectionsOfTheirSamples(sink);
        return sink.calls();
    }
    void queue(const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            if (s.event) {
                arm->queueEvent(s.button1, s.button2);
            } else {
                std::array<double, 3> d = directionAt(s.x);
                arm->queueSample(s.x, 0, 0, d[0], d[1], d[2], s.button1, s.button2);
            }
        }
    }
    testenv::RecordingSink sink;
};
