// The recognition feed against a recording search step (the search engine is
// another module's; the feed's contract with it is what is tested here).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recognizer/frontend/parm_interface.h"
#include "recognizer/frontend/recog_feed.h"

namespace {

struct Step {
    int first;
    float e38, e35;
};
std::vector<Step> g_steps;
std::string g_trace;
int g_stop_after = -1;  // the search asks to stop after this many steps

int RecordStep(const float* const* frames, int n, int first) {
    EXPECT_EQ(n, 1);
    g_steps.push_back({first, frames[0][38], frames[0][35]});
    return g_stop_after >= 0 && static_cast<int>(g_steps.size()) >= g_stop_after;
}
void RecordTrace(const char* text) { g_trace += text; }

class Feed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(InitParmInterface(), 1);
        SetRecogFeed(RecordStep, RecordTrace);
        g_steps.clear();
        g_trace.clear();
        g_stop_after = -1;
    }
    void TearDown() override {
        SetRecogFeed(nullptr, nullptr);
        ReleaseParmInterface();
    }
    // 1 s noise, 1 s tone bursts, then noise until the feed stops (at most 5 s).
    int Run(int* blocks_used) {
        unsigned seed = 1;
        double y1 = 0, y2 = 0;
        for (int b = 0; b < 500; ++b) {
            int16_t unit[80];
            for (int i = 0; i < 80; ++i) {
                const int n = b * 80 + i;
                seed = seed * 1103515245u + 12345u;
                double v = static_cast<int>((seed >> 16) % 61) - 30;
                if (n >= 8000 && n < 16000) {
                    const double y = (n % 57 == 0 ? 6000.0 : 0.0) + 1.6 * y1 - 0.9 * y2;
                    y2 = y1;
                    y1 = y;
                    v += 0.5 * y;
                }
                unit[i] = static_cast<int16_t>(v);
            }
            if (RecogCaptureCallback(unit, sizeof unit, b == 0)) {
                *blocks_used = b + 1;
                return 1;
            }
        }
        *blocks_used = 500;
        return 0;
    }
};

TEST_F(Feed, DrivesSearchTracesDecisionsAndFlushesAtSpeechEnd) {
    int blocks = 0;
    ASSERT_EQ(Run(&blocks), 1);
    EXPECT_EQ(blocks, 348);  // speech end decided at block index 347
    // Frames from block 15 on, then the 8 flushed frames.
    ASSERT_EQ(g_steps.size(), static_cast<size_t>(348 - 14 + 8));
    EXPECT_EQ(g_steps[0].first, 1);
    for (size_t i = 1; i < g_steps.size(); ++i) EXPECT_EQ(g_steps[i].first, 0) << i;
    for (const Step& s : g_steps) EXPECT_EQ(s.e35, s.e38);
    // One letter per decision: silence, begin, inside speech, end.
    ASSERT_FALSE(g_trace.empty());
    EXPECT_EQ(g_trace.front(), '~');
    EXPECT_EQ(g_trace.back(), 'E');
    EXPECT_EQ(g_trace.size(), (348u - 14u + 8u) / 9u);
    EXPECT_NE(g_trace.find("~B"), std::string::npos);
    EXPECT_EQ(g_trace.find_first_not_of("~BSE"), std::string::npos);
}

TEST_F(Feed, SearchCanStopTheRecordingAndANewRecordingStartsOver) {
    g_stop_after = 5;
    int blocks = 0;
    ASSERT_EQ(Run(&blocks), 1);
    EXPECT_EQ(blocks, 14 + 5);
    g_steps.clear();
    g_stop_after = 1;
    ASSERT_EQ(Run(&blocks), 1);
    EXPECT_EQ(blocks, 15);  // reset on the first block: the pipeline fills again
    ASSERT_EQ(g_steps.size(), 1u);
    EXPECT_EQ(g_steps[0].first, 1);
}

TEST_F(Feed, ShortUnitIsIgnored) {
    int16_t unit[40] = {1};
    EXPECT_EQ(RecogCaptureCallback(unit, sizeof unit, 1), 0);
    EXPECT_TRUE(g_steps.empty());
}

}  // namespace
