// The element records and the arithmetic the application applies to them, without a GUI.
#include <gtest/gtest.h>

#include <tizo_test.h>

#include "../canvas_app_i.h"

// The copy has to own every string it holds, and clearing both arrays has to bring the free heap
// back to its starting value. Mixing two element types makes the clone and the clear handle each
// type's own fields.
TEST(CanvasElement, CloneIsDeepAndClearFreesEverything) {
    TizoTestResult r = tizo_test_run([] {
        // Read before the first allocation, so the comparison at the end covers the strings and
        // whatever storage the two arrays took.
        size_t free_before = memmgr_get_free_heap();
        CanvasElementsArray source;
        canvas_elements_array_init(&source);
        for(int i = 0; i < 6; i++) {
            CanvasElement* e = canvas_elements_array_push_new(&source);
            // Even indexes become animations and odd ones texts, which is why the checks below
            // take index 1 as a text and index 0 as an animation.
            e->id = tizo_strdup(i % 2 ? "text" : "anim");
            if(i % 2) {
                e->type = CanvasElementTypeText;
                e->text.text_str = tizo_strdup("hello");
                e->text.font_path = tizo_strdup(CANVAS_FONT_SMALL);
            } else {
                e->type = CanvasElementTypeAnimPlayer;
                e->anim.file_path = tizo_string_alloc_set_str("/ext/a.anim");
                e->anim.section = tizo_string_alloc_set_str("default");
                e->anim.flags = AnimFilePlayFlagLoop;
            }
        }
        CanvasElementsArray copy;
        canvas_elements_array_init_set(&copy, &source);
        // A failed ASSERT leaves only this lambda, and it skips both clears.
        ASSERT_EQ(canvas_elements_array_size(&copy), 6u);
        CanvasElement* text = canvas_elements_array_get(&copy, 1);
        EXPECT_NE(text->text.text_str, canvas_elements_array_get(&source, 1)->text.text_str);
        EXPECT_STREQ(text->text.text_str, "hello");
        CanvasElement* anim = canvas_elements_array_get(&copy, 0);
        EXPECT_NE(anim->anim.section, canvas_elements_array_get(&source, 0)->anim.section);
        EXPECT_STREQ(tizo_string_get_cstr(anim->anim.section), "default");
        EXPECT_EQ(anim->anim.flags, AnimFilePlayFlagLoop);
        // The source goes first: the next read through anim still has to find its path, which
        // holds only if the copy shares no string with the source.
        canvas_elements_array_clear(&source);
        EXPECT_STREQ(tizo_string_get_cstr(anim->anim.file_path), "/ext/a.anim");
        canvas_elements_array_clear(&copy);
        EXPECT_EQ(canvas_elements_array_size(&copy), 0u);
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(CanvasElement, Lifetimes) {
    struct Case {
        uint32_t timeout;
        int64_t display_until;
        int64_t now;
        int64_t lifetime;
    };
    // A nonzero timeout is the answer by itself. With timeout 0 a positive display_until counts:
    // 1010 at now 1000 leaves 10, while 999 has passed and gives 0, not a negative number, since
    // -1 means no limit.
    const Case cases[] = {
        {0, 0, 1000, -1},
        {0, -5, 1000, -1},
        {7, 0, 1000, 7},
        {7, -3, 1000, 7},
        {0, 1010, 1000, 10},
        {0, 999, 1000, 0},
        {0, 1000, 1000, 0},
        {0, INT64_MAX, 1000, INT64_MAX - 1000},
        {UINT32_MAX, 0, 0, UINT32_MAX},
    };
    for(const Case& c : cases) {
        CanvasElement e = {};
        e.timeout = c.timeout;
        e.display_until = c.display_until;
        EXPECT_EQ(canvas_element_lifetime(&e, c.now), c.lifetime) << c.timeout << " " << c.display_until;
    }
}

TEST(CanvasElement, LifetimeInMillisecondsDoesNotWrap) {
    EXPECT_EQ(canvas_lifetime_to_ms(5), 5000u);
    /* 5 000 000 s wraps to about 8 days in 32 bits. */
    EXPECT_EQ(canvas_lifetime_to_ms(5000000), 5000000000ull);
    EXPECT_EQ(canvas_lifetime_to_ms(UINT32_MAX), 4294967295000ull);
    // INT64_MAX times 1000 does not fit in 64 bits, so the result stops at the maximum; a negative
    // lifetime gives 0.
    EXPECT_EQ(canvas_lifetime_to_ms(INT64_MAX), UINT64_MAX);
    EXPECT_EQ(canvas_lifetime_to_ms(-1), 0u);
}

TEST(CanvasElement, ScrollRateBecomesPixelsPerMinute) {
    /* 60 characters a minute of a text 120 px wide with 20 characters: 360 px a minute. */
    EXPECT_EQ(canvas_scroll_rate_px_per_minute(60, 120, 20), 360u);
    // 1 * 1 / 50 would truncate to 0 and the text would never move, so the result is at least 1.
    EXPECT_EQ(canvas_scroll_rate_px_per_minute(1, 1, 50), 1u);
    EXPECT_EQ(canvas_scroll_rate_px_per_minute(UINT32_MAX, 1000, 1), UINT32_MAX);
    // With no characters there is nothing to divide by, and the rate comes back unchanged.
    EXPECT_EQ(canvas_scroll_rate_px_per_minute(30, 0, 0), 30u);
}

TEST(CanvasElement, FontNudges) {
    struct Case {
        const char* font;
        Align align;
        int32_t nudge;
    };
    // For the big font the alignment decides the nudge: 2 at the bottom, 0 in the middle row, -2
    // for the default. The same alignment can give another value with another font.
    const Case cases[] = {
        {CANVAS_FONT_BIG, AlignBottomMid, 2},
        {CANVAS_FONT_BIG, AlignCenter, 0},
        {CANVAS_FONT_BIG, AlignRightMid, 0},
        {CANVAS_FONT_BIG, AlignDefault, -2},
        {CANVAS_FONT_SMALL, AlignBottomLeft, 0},
        {CANVAS_FONT_MEDIUM, AlignLeftMid, -1},
        {CANVAS_FONT_MEDIUM_CONDENSED, AlignTopRight, -2},
    };
    for(const Case& c : cases) EXPECT_EQ(canvas_font_nudge(c.font, c.align), c.nudge) << c.font << " " << c.align;
    EXPECT_TIZO_CRASH(canvas_font_nudge("/ext/other.font", AlignCenter), "Unknown canvas font");
}
