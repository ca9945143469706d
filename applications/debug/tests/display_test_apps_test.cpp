// The display test applications driven by keys: the frames they draw compared with the expected
// pictures, the texts they show, and the LED supply.
#include "debug_apps_support.h"

#include <back_display_test.h>
#include <front_display_test.h>
#include <hal_testing.h>
#include <tizo_hal_display.h>

#include <functional>

using namespace debug_apps;

namespace {

// Frames are flat byte vectors read row by row: the front holds three bytes per pixel, 72 * 16 * 3
// = 3456 in all, the back one byte per pixel, 160 * 80 = 12800. The helpers below index by these
// sizes without asking the vector for its length.
constexpr int kFrontW = 72, kFrontH = 16, kBackW = 160, kBackH = 80;

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// The bytes of a pixel lie in the order blue, green, red and are turned round here. Pixel (1, 2)
// starts at byte (2 * 72 + 1) * 3 = 435, so its red is byte 437. The caller keeps x and y inside
// the panel.
Rgb front_pixel(const std::vector<uint8_t>& frame, int x, int y) {
    const uint8_t* p = &frame[(size_t)(y * kFrontW + x) * 3];
    return {p[2], p[1], p[0]};
}

/* The front frame as the picture expected(x, y) describes, or the first pixel that differs. */
::testing::AssertionResult front_is(const std::vector<uint8_t>& frame, const std::function<Rgb(int, int)>& expected) {
    for(int y = 0; y < kFrontH; y++) {
        for(int x = 0; x < kFrontW; x++) {
            const Rgb got = front_pixel(frame, x, y), want = expected(x, y);
            if(!(got == want)) {
                // The casts to int make the stream print numbers; a uint8_t would come out as a
                // character.
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << (int)got.r << "," << (int)got.g
                                                     << "," << (int)got.b << ", expected " << (int)want.r << "," << (int)want.g
                                                     << "," << (int)want.b;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult back_is(const std::vector<uint8_t>& frame, const std::function<uint8_t(int, int)>& expected) {
    for(int y = 0; y < kBackH; y++) {
        for(int x = 0; x < kBackW; x++) {
            // At a mismatch expected is called a second time for the message, so it has to give
            // the same value for the same coordinates. It must not be empty either, as calling an
            // empty std::function throws.
            if(frame[(size_t)(y * kBackW + x)] != expected(x, y)) {
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << (int)frame[(size_t)(y * kBackW + x)]
                                                     << ", expected " << (int)expected(x, y);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Runs the body in the GUI fixture and then checks how the run itself went, so a hang or a crash
// fails the test even when no expectation inside the body did.
void run(const std::function<void(Gui*)>& body) {
    TizoTestResult r = run_gui(body);
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

const Rgb kRed = {0xFF, 0, 0}, kBlack = {0, 0, 0};

Rgb lit_if(bool on, Rgb k = kRed) {
    return on ? k : kBlack;
}

} // namespace

// The table is in the order in which the application steps, since each round checks the name on
// the back display before it reads the front frame. A nullptr picture means that no full
// comparison is made; Cross and Gradient have checks of their own in the loop.
TEST(DisplayTestApps, TheFrontTestDrawsEachStaticPatternAsExpected) {
    /* In red, the first colour; Ok steps to the next pattern. */
    const std::vector<std::pair<const char*, std::function<Rgb(int, int)>>> patterns = {
        {"Chess", [](int x, int y) { return lit_if((x / 4) % 2 == (y / 4) % 2); }},
        {"Horizontal Lines", [](int x, int y) { return lit_if(y % 2 == 0); }},
        {"Vertical Lines", [](int x, int y) { return lit_if(x % 2 == 0); }},
        {"Full Fill", [](int x, int y) { return kRed; }},
        {"Rectangulars", [](int x, int y) { return lit_if((x / 12) % 2 == 0); }},
        {"Cross", nullptr},
        {"Frame", [](int x, int y) { return lit_if(x == 0 || y == 0 || x == kFrontW - 1 || y == kFrontH - 1); }},
        {"Gradient", nullptr},
        {"Gradient Low Brightness", [](int x, int y) { return Rgb{(uint8_t)x, 0, 0}; }},
    };
    run([&](Gui* gui) {
        TizoThread* app = start("FrontDisplayTest", front_display_test_app, nullptr);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Start/Ok - change pattern\nEncoder - change color"));
        for(const auto& [name, expected] : patterns) {
            EXPECT_TRUE(shows(gui, GuiDisplayIdBack, std::string("Pattern: ") + name)) << name;
            EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Color: Red"));
            /* The longest names take two lines and the colour still shows below them. */
            expect_texts_fit(gui);
            const std::vector<uint8_t> frame = display_frame(gui, GuiDisplayIdFront);
            // A std::function built from nullptr converts to false, so the two entries without a
            // picture skip this comparison.
            if(expected) {
                EXPECT_TRUE(front_is(frame, expected)) << name;
            }
            if(std::string(name) == "Cross") {
                /* Both diagonals: the corners, and two lit pixels in every column, mirrored. */
                for(int x = 0; x < kFrontW; x++) {
                    // Counted afresh for each column. Two lit pixels together with the mirror
                    // check below mean rows y and 15 - y, for example 0 and 15 in the first
                    // column.
                    int lit = 0;
                    for(int y = 0; y < kFrontH; y++) {
                        lit += front_pixel(frame, x, y) == kRed;
                        EXPECT_EQ(front_pixel(frame, x, y), front_pixel(frame, x, kFrontH - 1 - y)) << x << "," << y;
                    }
                    EXPECT_EQ(lit, 2) << "column " << x;
                }
                EXPECT_EQ(front_pixel(frame, 0, 0), kRed);
                EXPECT_EQ(front_pixel(frame, kFrontW - 1, kFrontH - 1), kRed);
            }
            if(std::string(name) == "Gradient") {
                EXPECT_EQ(front_pixel(frame, 0, 0), kRed);
                // Red has to fall strictly from each column to the next, starting from 0xFF at the
                // top left. Row 5 stands for the column and is compared with the bottom row.
                for(int x = 1; x < kFrontW; x++) {
                    const Rgb c = front_pixel(frame, x, 5);
                    EXPECT_LT(c.r, front_pixel(frame, x - 1, 5).r) << "column " << x;
                    // Both bytes are promoted to int before the addition, so the sum cannot wrap
                    // and is 0 only when green and blue are both 0.
                    EXPECT_EQ(c.g + c.b, 0);
                    EXPECT_EQ(c, front_pixel(frame, x, kFrontH - 1)) << "one colour per column";
                }
            }
            // Pressed after the last entry too, so the application stands on its tenth pattern
            // when Back ends it.
            key(InputKeyOk);
        }
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
    });
}

TEST(DisplayTestApps, TheFrontTestCyclesColoursAndPatternsAndAnimates) {
    run([&](Gui* gui) {
        TizoThread* app = start("FrontDisplayTest", front_display_test_app, nullptr);
        // Up from Red, the first colour, wraps to White, the last one, and Down wraps forward
        // again to Red.
        key(InputKeyUp);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Color: White"));
        key(InputKeyDown);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Color: Red"));
        // The list begins one step after Red and ends on it, so seven presses prove both the order
        // and the wrap, and leave Red selected for the steps that follow.
        const char* order[] = {"Green", "Blue", "Yellow", "Cyan", "Purple", "White", "Red"};
        for(const char* name : order) {
            key(InputKeyDown);
            EXPECT_TRUE(shows(gui, GuiDisplayIdBack, std::string("Color: ") + name));
        }
        /* Cyan (green and blue) on full fill. */
        for(int i = 0; i < 4; i++) key(InputKeyDown);
        // Start steps the pattern as Ok does. From Chess, three presses pass Horizontal Lines and
        // Vertical Lines and stop on Full Fill, the fourth pattern.
        for(int i = 0; i < 3; i++) key(InputKeyStart);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Pattern: Full Fill"));
        EXPECT_TRUE(front_is(display_frame(gui, GuiDisplayIdFront), [](int, int) { return Rgb{0, 0xFF, 0xFF}; }));

        /* The animated bars change from frame to frame; the noise keeps to the colour. */
        for(int i = 0; i < 6; i++) key(InputKeyOk);
        // Six presses from the fourth pattern reach the tenth, the one right after Gradient Low
        // Brightness. Four more below reach the fourteenth, and one more wraps to Chess.
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Pattern: Animated Rectangulars Fill"));
        expect_texts_fit(gui);
        const std::vector<uint8_t> first = display_frame(gui, GuiDisplayIdFront);
        settle(20);
        EXPECT_NE(first, display_frame(gui, GuiDisplayIdFront));
        for(int i = 0; i < 4; i++) key(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Pattern: Animated Fill 50% Noise"));
        expect_texts_fit(gui);
        const std::vector<uint8_t> noise = display_frame(gui, GuiDisplayIdFront);
        int lit = 0;
        for(int y = 0; y < kFrontH; y++) {
            for(int x = 0; x < kFrontW; x++) {
                const Rgb c = front_pixel(noise, x, y);
                // The parentheses round Rgb{...} are needed: the preprocessor does not treat
                // braces as grouping and would split the macro argument at the commas.
                EXPECT_TRUE(c == kBlack || c == (Rgb{0, 0xFF, 0xFF}));
                lit += c == (Rgb{0, 0xFF, 0xFF});
            }
        }
        // The panel has 72 * 16 = 1152 pixels, so half of them is 576. The wide limits leave room
        // for chance while still telling noise from an empty or a full picture.
        EXPECT_GT(lit, 300);
        EXPECT_LT(lit, 850);
        key(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Pattern: Chess")) << "fourteen patterns";
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
    });
}

TEST(DisplayTestApps, LongStartCutsTheLedSupplyUntilTheTestEnds) {
    HalTestDataDir dir;
    run([&](Gui* gui) {
        hal_test_board_on();
        tizo_hal_display_power_pin_init();
        tizo_hal_display_power_enable();
        settle(1);
        // The supply has to read as on before the key is pressed, or the check for off below would
        // prove nothing. A failed ASSERT returns from this lambda only, before the application is
        // started.
        ASSERT_TRUE(tizo_hal_display_power_pin_read());
        TizoThread* app = start("FrontDisplayTest", front_display_test_app, nullptr);
        key(InputKeyStart, InputTypeLong);
        EXPECT_FALSE(tizo_hal_display_power_pin_read());
        key(InputKeyDown);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Color: Green")) << "the application keeps running";
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
        // Read only after the application has ended, because the supply is to stay off for as long
        // as it runs.
        EXPECT_TRUE(tizo_hal_display_power_pin_read()) << "switched back on at the end";
    });
}

TEST(DisplayTestApps, TheBackTestCoversThePanelAndDrawsItsGreyBands) {
    // Sixteen grey levels in steps of 0x11, brightest at the left: x = 0 to 9 gives 15 * 0x11 =
    // 255, x = 25 gives 13 * 0x11 = 221, and x = 150 to 159 gives 0.
    auto band = [](int x) { return (uint8_t)((15 - x / 10) * 0x11); };
    run([&](Gui* gui) {
        TizoThread* app = start("BackDisplayTest", back_display_test, nullptr);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Color: 100%\nPattern: Fill"));
        EXPECT_TRUE(back_is(display_frame(gui, GuiDisplayIdBack), [](int, int) { return (uint8_t)0xFF; }))
            << "white over the status bar column too";
        key(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Color: 100%\nPattern: Fill inverted"));
        expect_texts_fit(gui);
        EXPECT_TRUE(back_is(display_frame(gui, GuiDisplayIdBack), [](int, int) { return (uint8_t)0; }));
        key(InputKeyOk);
        // Squares of 16 pixels, ten across and five down, with the top left one white. Only the
        // picture is checked at this step, not the pattern's name.
        EXPECT_TRUE(back_is(display_frame(gui, GuiDisplayIdBack),
            [](int x, int y) { return (uint8_t)((x / 16 + y / 16) % 2 == 0 ? 0xFF : 0); }));
        key(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Color: 100%\nPattern: Gradient H"));
        EXPECT_TRUE(back_is(display_frame(gui, GuiDisplayIdBack), [&](int x, int) { return band(x); }))
            << "sixteen bands of 10 px";
        key(InputKeyOk);
        // The same sixteen levels from top to bottom, each 80 / 16 = 5 rows high: row 0 is 255 and
        // row 79 is 0.
        EXPECT_TRUE(back_is(display_frame(gui, GuiDisplayIdBack), [](int, int y) { return (uint8_t)((15 - y / 5) * 0x11); }));
        key(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Color: 100%\nPattern: Gradient HR"));
        expect_texts_fit(gui);
        // The last lit band, x = 140 to 149, is 1 * 0x11 = 17; from x = 150 on the panel is black.
        EXPECT_TRUE(back_is(display_frame(gui, GuiDisplayIdBack), [&](int x, int) { return x < 150 ? band(x) : (uint8_t)0; }));

        /* Black: Up from white. */
        key(InputKeyUp);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Color: 0%\nPattern: Gradient HR"));
        EXPECT_TRUE(back_is(display_frame(gui, GuiDisplayIdBack), [](int, int) { return (uint8_t)0; })) << "nothing drawn";
        // The first Down wraps from 0% back to 100%, and the second goes one step darker, to 93%.
        key(InputKeyDown);
        key(InputKeyDown);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Color: 93%\nPattern: Gradient HR"));
        // Gradient HR is the sixth pattern, so six presses reach the twelfth. The two presses
        // after the movement check pass the thirteenth and wrap to Fill.
        for(int i = 0; i < 6; i++) key(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Color: 93%\nPattern: Tearing V"));
        const std::vector<uint8_t> first = display_frame(gui, GuiDisplayIdBack);
        settle(20);
        EXPECT_NE(first, display_frame(gui, GuiDisplayIdBack)) << "the bar moves";
        key(InputKeyOk);
        key(InputKeyOk);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Color: 93%\nPattern: Fill")) << "thirteen patterns";
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
    });
}
