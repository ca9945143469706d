// Shared fixture of the graphics tests: a fresh library per test, a clock the test moves, and
// displays whose flushes are recorded.
#pragma once

#include "lvgl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

void test_fs_register(char letter, const std::string& root);

struct TestDisplay {
    lv_display_t* disp = nullptr;
    std::vector<uint8_t> buf;
    int flushes = 0;
    lv_area_t last_area = {0, 0, -1, -1};
    bool auto_ready = true;
    int32_t w = 0;
    int32_t h = 0;
    lv_color_format_t cf = LV_COLOR_FORMAT_RGB888;

    /* Bytes of pixel (x, y). */
    const uint8_t* px(int32_t x, int32_t y) const;
    /* Blue, green, red of an RGB888 pixel as 0xRRGGBB. */
    uint32_t rgb(int32_t x, int32_t y) const;
    uint8_t grey(int32_t x, int32_t y) const;
};

class GfxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* A display with its own frame buffer in direct mode, flushes counted. */
    TestDisplay* make_display(int32_t w, int32_t h, lv_color_format_t cf);
    /* Advances the clock by ms in steps of step ms, running the timer handler after each. */
    void run_for(uint32_t ms, uint32_t step = 1);
    /* Lays out and redraws every display now. */
    void refresh();

public:
    static uint32_t now;

protected:
    std::vector<std::unique_ptr<TestDisplay>> displays_;
    std::vector<std::string> log_;
};

/* Directory of the checked-in test fonts and images. */
std::string fixture_path(const std::string& name);

/* Compares the display's frame with tests/golden/<name>.png. GRAPHICS_GOLDEN_UPDATE=<name> or
 * =all writes the fixture instead. */
::testing::AssertionResult matches_golden(const TestDisplay& d, const std::string& name);

/* PNG of a frame: RGB for RGB888, grey for L8. */
bool write_png(const std::string& path, const TestDisplay& d);
bool read_png(const std::string& path, int32_t* w, int32_t* h, bool* grey, std::vector<uint8_t>* pixels);
