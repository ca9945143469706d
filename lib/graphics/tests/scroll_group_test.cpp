// Scrolling, scrollbars, snapping and focus groups.
#include "test_env.h"

#include <string>
#include <vector>

// Fixture with a 20 by 20 column at (4, 4) holding five rows of 10 pixels. The content is 50 high,
// so the scroll position runs from 0 to 30, and row i starts at 4 + 10 * i minus the scroll
// position. The expected numbers in the tests below follow from this.
class ScrollTest : public GfxTest {
protected:
    void SetUp() override
    {
        GfxTest::SetUp();
        disp_ = make_display(72, 80, LV_COLOR_FORMAT_RGB888);
        cont_ = plain(lv_screen_active());
        lv_obj_set_size(cont_, 20, 20);
        lv_obj_set_pos(cont_, 4, 4);
        lv_obj_set_flex_flow(cont_, LV_FLEX_FLOW_COLUMN);
        for(int i = 0; i < 5; i++) {
            lv_obj_t* c = plain(cont_);
            lv_obj_set_size(c, 10, 10);
            items_.push_back(c);
        }
        // Coordinates are worked out lazily; forcing the layout here lets the tests read coords
        // and scroll limits straight away.
        lv_obj_update_layout(cont_);
    }
    lv_obj_t* plain(lv_obj_t* parent)
    {
        lv_obj_t* o = lv_obj_create(parent);
        // Without the theme's padding, gaps and borders the rows touch one another, which the
        // arithmetic of the tests relies on.
        lv_obj_remove_style_all(o);
        return o;
    }
    TestDisplay* disp_ = nullptr;
    lv_obj_t* cont_ = nullptr;
    // Held in child order, so an index here equals lv_obj_get_index until a row is deleted.
    std::vector<lv_obj_t*> items_;
};

TEST_F(ScrollTest, BoundedScrollStaysInsideTheContent)
{
    EXPECT_EQ(lv_obj_get_scroll_bottom(cont_), 30);
    // A negative distance moves the content up and so raises the scroll position. The request for
    // 100 is cut to the 30 available.
    lv_obj_scroll_by_bounded(cont_, 0, -100, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 30);
    EXPECT_EQ(lv_obj_get_scroll_bottom(cont_), 0);
    EXPECT_EQ(items_[0]->coords.y1, 4 - 30);
    // Coordinates are inclusive: the last row now covers 14 to 23, and 23 is also the container's
    // last line.
    EXPECT_EQ(items_[4]->coords.y2, 23);
    lv_obj_scroll_by_bounded(cont_, 0, 7, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 23);
    lv_obj_scroll_by_bounded(cont_, 0, 100, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 0);
    /* The layout keeps the scrolled positions. */
    lv_obj_scroll_by(cont_, 0, -12, LV_ANIM_OFF);
    // A forced new layout must take the scroll position of 12 into account and not put the rows
    // back at their unscrolled places.
    lv_obj_mark_layout_as_dirty(cont_);
    lv_obj_update_layout(cont_);
    EXPECT_EQ(items_[1]->coords.y1, 4 + 10 - 12);
}

// Row 3 covers 30 to 39 of the content. Without snapping the smallest move that shows it is 40 -
// 20 = 20; start aligns its top at 30, end its bottom at 20, and center gives 35 - 10 = 25.
// Centring row 0 gives 5 - 10 = -5, so snapping may go past the normal limit.
TEST_F(ScrollTest, ScrollToViewFollowsTheParentsSnap)
{
    struct Case {
        lv_scroll_snap_t snap;
        int item;
        int32_t want;
    };
    const Case cases[] = {
        {LV_SCROLL_SNAP_NONE, 3, 20},  {LV_SCROLL_SNAP_START, 3, 30}, {LV_SCROLL_SNAP_END, 3, 20},
        {LV_SCROLL_SNAP_CENTER, 3, 25}, {LV_SCROLL_SNAP_CENTER, 0, -5}, {LV_SCROLL_SNAP_NONE, 1, 0},
    };
    for(const Case& c : cases) {
        // Without snapping the result depends on where the scroll starts, so the cases all begin
        // at 0.
        lv_obj_scroll_to_y(cont_, 0, LV_ANIM_OFF);
        lv_obj_set_scroll_snap_y(cont_, c.snap);
        lv_obj_scroll_to_view(items_[(size_t)c.item], LV_ANIM_OFF);
        EXPECT_EQ(lv_obj_get_scroll_y(cont_), c.want) << "snap " << c.snap << " item " << c.item;
    }
    /* Already visible with no snap: nothing moves. */
    lv_obj_set_scroll_snap_y(cont_, LV_SCROLL_SNAP_NONE);
    // At 15 the visible part is 15 to 34, which already holds row 2 at 20 to 29.
    lv_obj_scroll_to_y(cont_, 15, LV_ANIM_OFF);
    lv_obj_scroll_to_view(items_[2], LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 15);
}

TEST_F(ScrollTest, OnlyScrollableAncestorsScroll)
{
    lv_obj_remove_flag(cont_, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_scroll_to_view(items_[4], LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 0);

    lv_obj_add_flag(cont_, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_t* outer = lv_screen_active();
    lv_obj_set_style_pad_top(outer, 70, 0);
    lv_obj_update_layout(cont_);
    lv_obj_scroll_to_view_recursive(items_[4], LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 30);
    EXPECT_GT(lv_obj_get_scroll_y(outer), 0);
    EXPECT_LE(items_[4]->coords.y2, 79);
}

TEST_F(ScrollTest, AnimatedScrollCanBeMadeInstantAtItsStart)
{
    // Static because a lambda used as a plain function pointer cannot capture a local. It keeps
    // its content between runs, hence the clear.
    static std::vector<std::string> events;
    events.clear();
    lv_event_dsc_t* logger = lv_obj_add_event_cb(cont_, [](lv_event_t* e) {
        lv_event_code_t code = lv_event_get_code(e);
        if(code == LV_EVENT_SCROLL_BEGIN) events.push_back("begin");
        else if(code == LV_EVENT_SCROLL_END) events.push_back("end");
    }, LV_EVENT_ALL, nullptr);
    lv_obj_scroll_to_y(cont_, 30, LV_ANIM_ON);
    EXPECT_TRUE(lv_obj_is_scrolling(cont_));
    lv_point_t end;
    // Gives the target of the running animation, while the current position is still on its way
    // there.
    lv_obj_get_scroll_end(cont_, &end);
    EXPECT_EQ(end.y, 30);
    run_for(100);
    int32_t mid = lv_obj_get_scroll_y(cont_);
    EXPECT_GT(mid, 0);
    EXPECT_LT(mid, 30);
    run_for(400);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 30);
    EXPECT_FALSE(lv_obj_is_scrolling(cont_));
    // Exactly one pair: the animation steps in between must not report further begins or ends.
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "end"}));

    /* A handler that sets the duration to 0 gets the scroll at the next step. */
    lv_obj_remove_event_dsc(cont_, logger);
    lv_obj_add_event_cb(cont_, [](lv_event_t* e) {
        // The begin event carries the animation before it has run, so a change to its duration
        // still counts. With 0 a single short run reaches the target, where the scroll above was
        // still under way after 100 ms.
        if(lv_event_get_code(e) == LV_EVENT_SCROLL_BEGIN) lv_event_get_scroll_anim(e)->duration = 0;
    }, LV_EVENT_ALL, nullptr);
    lv_obj_scroll_to_y(cont_, 0, LV_ANIM_ON);
    run_for(16);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 0);
}

TEST_F(ScrollTest, ScrollbarModes)
{
    // The fixture removed all styles, so the bar needs a width before it can have an area.
    lv_obj_set_style_width(cont_, 3, LV_PART_SCROLLBAR);
    struct Case {
        lv_scrollbar_mode_t mode;
        bool overflow;
        bool scrolling;
        bool shown;
    };
    const Case cases[] = {
        {LV_SCROLLBAR_MODE_OFF, true, false, false},   {LV_SCROLLBAR_MODE_AUTO, true, false, true},
        {LV_SCROLLBAR_MODE_AUTO, false, false, false}, {LV_SCROLLBAR_MODE_ON, false, false, true},
        {LV_SCROLLBAR_MODE_ACTIVE, true, false, false}, {LV_SCROLLBAR_MODE_ACTIVE, true, true, true},
    };
    for(const Case& c : cases) {
        // Hiding rows 2 to 4 leaves two rows of 10 pixels, which fill the container exactly and do
        // not overflow.
        for(size_t i = 2; i < items_.size(); i++) lv_obj_set_flag(items_[i], LV_OBJ_FLAG_HIDDEN, !c.overflow);
        lv_obj_update_layout(cont_);
        lv_obj_scroll_to_y(cont_, 0, LV_ANIM_OFF);
        lv_obj_set_scrollbar_mode(cont_, c.mode);
        // An animated scroll leaves the container in its scrolling state while the area is read;
        // an instant one would be over by then.
        if(c.scrolling) lv_obj_scroll_to_y(cont_, 10, LV_ANIM_ON);
        lv_area_t hor, ver;
        lv_obj_get_scrollbar_area(cont_, &hor, &ver);
        // A bar that is not shown is reported as an area whose x2 is less than its x1.
        EXPECT_EQ(ver.x2 >= ver.x1, c.shown) << "mode " << c.mode << " overflow " << c.overflow;
        EXPECT_LT(hor.x2, hor.x1) << "nothing overflows sideways";
        if(c.shown) {
            EXPECT_EQ(ver.x2, cont_->coords.x2);
            EXPECT_EQ(lv_area_get_width(&ver), 3);
            if(c.overflow && !c.scrolling) {
                // The length is the visible height times its share of the content: 20 * 20 / 50 =
                // 8.
                EXPECT_EQ(lv_area_get_height(&ver), 20 * 20 / 50);
            }
        }
        // Ends the scroll started above, so the next case does not begin while scrolling. The null
        // callback matches any animation of the container.
        lv_anim_delete(cont_, nullptr);
    }
}

TEST_F(ScrollTest, TheScrollbarIsDrawnAtTheEdge)
{
    lv_obj_set_style_bg_color(cont_, lv_color_white(), LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(cont_, LV_OPA_COVER, LV_PART_SCROLLBAR);
    lv_obj_set_style_width(cont_, 2, LV_PART_SCROLLBAR);
    refresh();
    EXPECT_EQ(disp_->rgb(23, 4), 0xFFFFFFu);
    EXPECT_EQ(disp_->rgb(22, 11), 0xFFFFFFu);
    EXPECT_EQ(disp_->rgb(23, 12), 0x000000u) << "8 of 20 pixels long at the top";
    EXPECT_EQ(disp_->rgb(21, 4), 0x000000u);
    lv_obj_scroll_to_y(cont_, 30, LV_ANIM_OFF);
    refresh();
    EXPECT_EQ(disp_->rgb(23, 23), 0xFFFFFFu);
    EXPECT_EQ(disp_->rgb(23, 4), 0x000000u);
}

// Adds an empty group and a log of focus changes to the scrolling column. The tests add the rows
// themselves, because joining already moves the focus and may scroll.
class GroupTest : public ScrollTest {
protected:
    void SetUp() override
    {
        ScrollTest::SetUp();
        group_ = lv_group_create();
        for(lv_obj_t* o : items_) {
            // The callback is a static function, so the fixture is passed as user data to reach
            // events_.
            lv_obj_add_event_cb(o, log_focus, LV_EVENT_FOCUSED, this);
            lv_obj_add_event_cb(o, log_focus, LV_EVENT_DEFOCUSED, this);
        }
        events_.clear();
    }
    static void log_focus(lv_event_t* e)
    {
        GroupTest* t = static_cast<GroupTest*>(lv_event_get_user_data(e));
        lv_obj_t* o = lv_event_get_target_obj(e);
        int idx = lv_obj_get_index(o);
        // Writes "+2" when row 2 gains the focus and "-2" when it loses it, so the log shows the
        // order as well as the change.
        t->events_.push_back((lv_event_get_code(e) == LV_EVENT_FOCUSED ? "+" : "-") + std::to_string(idx));
    }
    // Gives -1 when nothing has the focus, which no row index can equal.
    int focused_index() { return lv_group_get_focused(group_) ? lv_obj_get_index(lv_group_get_focused(group_)) : -1; }
    lv_group_t* group_ = nullptr;
    std::vector<std::string> events_;
};

TEST_F(GroupTest, TheFirstObjectAddedGetsTheFocus)
{
    for(lv_obj_t* o : items_) lv_group_add_obj(group_, o);
    EXPECT_EQ(focused_index(), 0);
    EXPECT_TRUE(lv_obj_has_state(items_[0], LV_STATE_FOCUSED));
    EXPECT_EQ(events_, (std::vector<std::string>{"+0"}));
    lv_group_focus_next(group_);
    // The old row is told before the new one, and adding the other four rows left no entries.
    EXPECT_EQ(events_, (std::vector<std::string>{"+0", "-0", "+1"}));
    EXPECT_FALSE(lv_obj_has_state(items_[0], LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(items_[1], LV_STATE_FOCUSED));
    EXPECT_EQ(lv_group_get_obj_count(group_), 5u);
    EXPECT_EQ(lv_group_get_obj_by_index(group_, 4), items_[4]);
    EXPECT_EQ(lv_obj_get_group(items_[2]), group_);
}

TEST_F(GroupTest, WrapAroundOrStopAtTheEnds)
{
    for(lv_obj_t* o : items_) lv_group_add_obj(group_, o);
    // Going back from row 0 lands on row 4, and the next step forward returns to 0. With wrapping
    // off, the same moves leave the focus where it is at either end.
    lv_group_focus_prev(group_);
    EXPECT_EQ(focused_index(), 4) << "wrap is on by default";
    lv_group_focus_next(group_);
    EXPECT_EQ(focused_index(), 0);
    lv_group_set_wrap(group_, false);
    lv_group_focus_prev(group_);
    EXPECT_EQ(focused_index(), 0);
    lv_group_focus_obj(items_[4]);
    lv_group_focus_next(group_);
    EXPECT_EQ(focused_index(), 4);
}

TEST_F(GroupTest, HiddenAndDisabledObjectsAreSkipped)
{
    for(lv_obj_t* o : items_) lv_group_add_obj(group_, o);
    lv_obj_add_flag(items_[1], LV_OBJ_FLAG_HIDDEN);
    lv_obj_add_state(items_[2], LV_STATE_DISABLED);
    // Row 1 is hidden and row 2 disabled, so one step goes from 0 to 3, and the step back passes
    // over both again.
    lv_group_focus_next(group_);
    EXPECT_EQ(focused_index(), 3);
    lv_group_focus_prev(group_);
    EXPECT_EQ(focused_index(), 0);
}

TEST_F(GroupTest, RemovingOrDeletingTheFocusedObjectMovesTheFocus)
{
    for(lv_obj_t* o : items_) lv_group_add_obj(group_, o);
    lv_group_focus_obj(items_[2]);
    // The focus passes to the following member, and the removed row must lose its focused state as
    // well as its group.
    lv_group_remove_obj(items_[2]);
    EXPECT_EQ(focused_index(), 3);
    EXPECT_FALSE(lv_obj_has_state(items_[2], LV_STATE_FOCUSED));
    EXPECT_EQ(lv_obj_get_group(items_[2]), nullptr);
    lv_obj_delete(items_[3]);
    // Compared by pointer because deleting row 3 moved row 4 to child index 3. items_[3] must not
    // be used after the delete.
    EXPECT_EQ(lv_group_get_focused(group_), items_[4]);
    EXPECT_EQ(lv_group_get_obj_count(group_), 3u);
    lv_group_delete(group_);
    group_ = nullptr;
    // Deleting the group detaches the rows that were still in it but leaves the rows themselves
    // alive.
    EXPECT_EQ(lv_obj_get_group(items_[4]), nullptr);
}

// Editing is a mode of the group and shows as a state on the focused row, so moving the focus
// takes the state along, and ending the mode clears it.
TEST_F(GroupTest, EditingStateFollowsTheFocus)
{
    for(lv_obj_t* o : items_) lv_group_add_obj(group_, o);
    lv_group_set_editing(group_, true);
    EXPECT_TRUE(lv_obj_has_state(items_[0], LV_STATE_EDITED));
    lv_group_focus_next(group_);
    EXPECT_FALSE(lv_obj_has_state(items_[0], LV_STATE_EDITED));
    EXPECT_TRUE(lv_obj_has_state(items_[1], LV_STATE_EDITED | LV_STATE_FOCUSED));
    lv_group_set_editing(group_, false);
    EXPECT_FALSE(lv_obj_has_state(items_[1], LV_STATE_EDITED));
}

TEST_F(GroupTest, FocusingScrollsIntoViewAsTheParentSnaps)
{
    // Set before the rows are added, because the first one gets the focus on joining and scrolls
    // at once.
    lv_obj_set_scroll_snap_y(cont_, LV_SCROLL_SNAP_CENTER);
    for(lv_obj_t* o : items_) lv_group_add_obj(group_, o);
    // Focus scrolling is animated, so the position is read after enough time for it to finish.
    run_for(500);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), -5) << "the first row is centred";
    lv_group_focus_obj(items_[3]);
    run_for(500);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 25);
    // Without the flag the focus moves but the column stays at 25; centring row 1 would have given
    // 15 - 10 = 5.
    lv_obj_remove_flag(items_[1], LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    lv_group_focus_obj(items_[1]);
    run_for(500);
    EXPECT_EQ(lv_obj_get_scroll_y(cont_), 25);
}

TEST_F(GroupTest, FocusCallbackAndFreeze)
{
    static int calls = 0;
    calls = 0;
    lv_group_set_focus_cb(group_, [](lv_group_t*) { calls++; });
    lv_group_add_obj(group_, items_[0]);
    lv_group_add_obj(group_, items_[1]);
    // Two additions but one call, since the second row joins without taking the focus.
    EXPECT_EQ(calls, 1);
    lv_group_focus_freeze(group_, true);
    lv_group_focus_next(group_);
    EXPECT_EQ(focused_index(), 0);
    lv_group_focus_freeze(group_, false);
    lv_group_focus_next(group_);
    EXPECT_EQ(focused_index(), 1);
    // The step tried while frozen adds no call, so the count is the first focus plus the move
    // after the release.
    EXPECT_EQ(calls, 2);
}
