// Style selection: parts, states, precedence, local styles, inheritance and themes.
#include "test_env.h"

#include <string>
#include <vector>

// Holds three styles a_, b_ and c_ that objects refer to by pointer, so the styles must stay alive
// and unmoved for as long as an object uses them. No theme is installed here, which is why a plain
// object with no styles reads the library defaults, such as a white background.
class StyleTest : public GfxTest {
protected:
    void SetUp() override
    {
        GfxTest::SetUp();
        disp_ = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_style_init(&a_);
        lv_style_init(&b_);
        lv_style_init(&c_);
    }
    void TearDown() override
    {
        // The base teardown comes first because it shuts the library down together with the
        // objects that still point at these styles. Only then is their property storage released.
        GfxTest::TearDown();
        lv_style_reset(&a_);
        lv_style_reset(&b_);
        lv_style_reset(&c_);
    }
    static uint32_t bg(lv_obj_t* o, lv_part_t part = LV_PART_MAIN)
    {
        // The mask drops the top byte that lv_color_to_u32 fills with opaque alpha, so red comes
        // back as 0xFF0000 and not 0xFFFF0000 and can be compared with a plain hex colour.
        return lv_color_to_u32(lv_obj_get_style_bg_color(o, part)) & 0xFFFFFF;
    }
    TestDisplay* disp_ = nullptr;
    lv_style_t a_, b_, c_;
};

TEST_F(StyleTest, SelectionByStateAndOrder)
{
    // One row gives the selector under which each style is added, the states the object ends up
    // with, and the background colour that must win.
    struct Case {
        const char* name;
        lv_state_t a_state;
        lv_state_t b_state;
        lv_state_t obj_state;
        uint32_t want;
    };
    /* a is red, added first; b is blue, added last. */
    const Case cases[] = {
        {"both default: the later style wins", LV_STATE_DEFAULT, LV_STATE_DEFAULT, LV_STATE_DEFAULT, 0x0000FF},
        {"a needs a state the object lacks", LV_STATE_FOCUSED, LV_STATE_DEFAULT, LV_STATE_DEFAULT, 0x0000FF},
        {"a's state is present: more specific wins", LV_STATE_FOCUSED, LV_STATE_DEFAULT, LV_STATE_FOCUSED, 0xFF0000},
        {"higher state value wins over order", LV_STATE_DISABLED, LV_STATE_FOCUSED,
         LV_STATE_FOCUSED | LV_STATE_DISABLED, 0xFF0000},
        {"higher state value added last", LV_STATE_FOCUSED, LV_STATE_DISABLED, LV_STATE_FOCUSED | LV_STATE_DISABLED,
         0x0000FF},
        {"combined state needs both", LV_STATE_FOCUSED | LV_STATE_EDITED, LV_STATE_DEFAULT, LV_STATE_FOCUSED, 0x0000FF},
        {"combined state present", LV_STATE_FOCUSED | LV_STATE_EDITED, LV_STATE_FOCUSED,
         LV_STATE_FOCUSED | LV_STATE_EDITED, 0xFF0000},
        {"neither matches: default white", LV_STATE_FOCUSED, LV_STATE_EDITED, LV_STATE_DEFAULT, 0xFFFFFF},
    };
    // In the fourth row a_ is added for DISABLED and b_ for FOCUSED while the object has both
    // states. Both styles match, and a_ wins with 0xFF0000 because DISABLED is the larger state
    // value, although b_ was added later. Insertion order decides only between equal selectors, as
    // in the first row.
    for(const Case& c : cases) {
        // The previous row's object is already deleted, so nothing refers to the styles when they
        // are emptied and filled again.
        lv_style_reset(&a_);
        lv_style_reset(&b_);
        lv_style_set_bg_color(&a_, lv_color_hex(0xFF0000));
        lv_style_set_bg_color(&b_, lv_color_hex(0x0000FF));
        lv_obj_t* o = lv_obj_create(lv_screen_active());
        lv_obj_add_style(o, &a_, c.a_state);
        lv_obj_add_style(o, &b_, c.b_state);
        // The state is set after the styles are attached, so the result depends on the states at
        // the time of the read. For LV_STATE_DEFAULT this call adds nothing.
        lv_obj_add_state(o, c.obj_state);
        EXPECT_EQ(bg(o), c.want) << c.name;
        lv_obj_delete(o);
    }
}

TEST_F(StyleTest, LocalPropertiesBeatAddedStylesOfTheSameState)
{
    lv_style_set_bg_color(&a_, lv_color_hex(0xFF0000));
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    // The local colour is set before a_ is attached. If only insertion order counted, the later a_
    // would give red, so reading green shows that local properties rank above added styles with
    // the same selector.
    lv_obj_set_style_bg_color(o, lv_color_hex(0x00FF00), 0);
    lv_obj_add_style(o, &a_, 0);
    EXPECT_EQ(bg(o), 0x00FF00u);
    /* A focused added style outranks a default local property. */
    lv_style_set_bg_color(&b_, lv_color_hex(0x0000FF));
    lv_obj_add_style(o, &b_, LV_STATE_FOCUSED);
    lv_obj_add_state(o, LV_STATE_FOCUSED);
    EXPECT_EQ(bg(o), 0x0000FFu);
    // This takes away only the green local value. Without the focused state b_ no longer matches
    // either, which leaves a_ and its red.
    lv_obj_remove_local_style_prop(o, LV_STYLE_BG_COLOR, 0);
    lv_obj_remove_state(o, LV_STATE_FOCUSED);
    EXPECT_EQ(bg(o), 0xFF0000u);
}

TEST_F(StyleTest, PartsAreSeparate)
{
    lv_style_set_bg_color(&a_, lv_color_hex(0x123456));
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    // A part constant without a state means the default state of that part, so the main part finds
    // no match and stays white.
    lv_obj_add_style(o, &a_, LV_PART_SCROLLBAR);
    EXPECT_EQ(bg(o, LV_PART_SCROLLBAR), 0x123456u);
    EXPECT_EQ(bg(o, LV_PART_MAIN), 0xFFFFFFu);
    // The selector must be the one used when adding, since the same style may be attached to an
    // object under several selectors.
    lv_obj_remove_style(o, &a_, LV_PART_SCROLLBAR);
    EXPECT_EQ(bg(o, LV_PART_SCROLLBAR), 0xFFFFFFu);
}

TEST_F(StyleTest, TextPropertiesAreInheritedOthersAreNot)
{
    // The chain is p, then c, then the label g. A text property unset on g is looked up in c and
    // then in p, so 0xABCDEF and the spacing of 3 pass through c, which sets neither. Background
    // and padding stop at g itself and give the defaults, white and 0.
    lv_obj_t* p = lv_obj_create(lv_screen_active());
    lv_obj_t* c = lv_obj_create(p);
    lv_obj_t* g = lv_label_create(c);
    lv_obj_set_style_text_color(p, lv_color_hex(0xABCDEF), 0);
    lv_obj_set_style_text_letter_space(p, 3, 0);
    lv_obj_set_style_bg_color(p, lv_color_hex(0x111111), 0);
    lv_obj_set_style_pad_left(p, 7, 0);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(g, LV_PART_MAIN)) & 0xFFFFFF, 0xABCDEFu);
    EXPECT_EQ(lv_obj_get_style_text_letter_space(g, LV_PART_MAIN), 3);
    EXPECT_EQ(bg(g), 0xFFFFFFu);
    EXPECT_EQ(lv_obj_get_style_pad_left(g, LV_PART_MAIN), 0);
    /* The nearest setter wins, and a changed parent reaches the grandchild at once. */
    lv_obj_set_style_text_color(c, lv_color_hex(0x010203), 0);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(g, LV_PART_MAIN)) & 0xFFFFFF, 0x010203u);
    // Inheritance is settled property by property: c has its own text colour now but no font, so
    // the font still comes from p.
    lv_obj_set_style_text_font(p, &lv_font_mivo_regular_5, 0);
    EXPECT_EQ(lv_obj_get_style_text_font(g, LV_PART_MAIN), &lv_font_mivo_regular_5);
}

TEST_F(StyleTest, DefaultsOfUnsetProperties)
{
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    EXPECT_EQ(lv_obj_get_style_bg_opa(o, LV_PART_MAIN), LV_OPA_TRANSP);
    EXPECT_EQ(lv_obj_get_style_opa(o, LV_PART_MAIN), LV_OPA_COVER);
    EXPECT_EQ(lv_obj_get_style_max_width(o, LV_PART_MAIN), LV_COORD_MAX);
    EXPECT_EQ(lv_obj_get_style_border_side(o, LV_PART_MAIN), LV_BORDER_SIDE_FULL);
    EXPECT_EQ(lv_obj_get_style_text_font(o, LV_PART_MAIN), LV_FONT_DEFAULT);
    // Width has no single default, because it comes from the object's class: LV_DPI_DEF for the
    // plain object, but LV_SIZE_CONTENT for a label.
    EXPECT_EQ(lv_obj_get_style_width(o, LV_PART_MAIN), LV_DPI_DEF);
    EXPECT_EQ(lv_obj_get_style_width(lv_label_create(o), LV_PART_MAIN), LV_SIZE_CONTENT);
}

TEST_F(StyleTest, ChangingASharedStyleReachesItsUsers)
{
    lv_style_set_width(&a_, 20);
    lv_obj_t* o1 = lv_obj_create(lv_screen_active());
    lv_obj_t* o2 = lv_obj_create(lv_screen_active());
    lv_obj_add_style(o1, &a_, 0);
    lv_obj_add_style(o2, &a_, 0);
    // Updating the layout through o1 also settles its sibling o2, because the layout is worked out
    // for the whole screen.
    lv_obj_update_layout(o1);
    EXPECT_EQ(lv_obj_get_width(o2), 20);
    lv_style_set_width(&a_, 30);
    // Setting a property in a style does not tell the objects that use it. Without this report
    // they would not be marked for a new layout and could keep the width of 20.
    lv_obj_report_style_change(&a_);
    lv_obj_update_layout(o1);
    EXPECT_EQ(lv_obj_get_width(o1), 30);
    EXPECT_EQ(lv_obj_get_width(o2), 30);
}

TEST_F(StyleTest, RemovingStyles)
{
    lv_style_set_bg_color(&a_, lv_color_hex(0xFF0000));
    lv_style_set_bg_color(&b_, lv_color_hex(0x00FF00));
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    lv_obj_add_style(o, &a_, 0);
    lv_obj_add_style(o, &b_, LV_STATE_FOCUSED);
    lv_obj_set_style_radius(o, 3, 0);
    // A null style means whatever is attached under this selector. That is b_ alone, as a_ and the
    // local radius sit under selector 0 and must survive.
    lv_obj_remove_style(o, nullptr, LV_STATE_FOCUSED);
    // The object is focused so that b_ would show green if it were still attached.
    lv_obj_add_state(o, LV_STATE_FOCUSED);
    EXPECT_EQ(bg(o), 0xFF0000u);
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_MAIN), 3);
    // Local properties go as well, so the radius falls from 3 to its default 0.
    lv_obj_remove_style_all(o);
    EXPECT_EQ(bg(o), 0xFFFFFFu);
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_MAIN), 0);
}

namespace {

/* A theme in the way the firmware's themes work: rules by exact class. */
struct TestTheme {
    // Must stay the first member: apply_cb receives a pointer to base and casts it to the whole
    // TestTheme.
    lv_theme_t base;
    lv_style_t plain, label, special, focused, screen;
    // Class names in the order in which the theme was called, with one entry for each call and not
    // for each object.
    std::vector<std::string> applied;
};

// The three classes differ in their base and in the last field, which says whether the theme is
// also applied for the base class. The second field is the constructor, null here.
const lv_obj_class_t special_class = {&lv_obj_class, nullptr, nullptr, nullptr, nullptr, "special", 0, 0, 0, 0, 0, 0};
const lv_obj_class_t derived_plain_class = {&lv_obj_class, nullptr, nullptr, nullptr, nullptr, "derived", 0, 0, 0, 0, 0,
                                            LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};
const lv_obj_class_t inheriting_class = {&special_class, nullptr, nullptr, nullptr, nullptr, "inheriting", 0, 0, 0, 0, 0,
                                         LV_OBJ_CLASS_THEME_INHERITABLE_TRUE};

// Creation has two steps. The first allocates the object under its parent, the second applies the
// theme and runs the constructors, so theme styles are missing until lv_obj_class_init_obj has
// run.
lv_obj_t* create(const lv_obj_class_t* c, lv_obj_t* parent)
{
    lv_obj_t* o = lv_obj_class_create_obj(c, parent);
    lv_obj_class_init_obj(o);
    return o;
}

void apply_cb(lv_theme_t* th, lv_obj_t* obj)
{
    TestTheme* t = reinterpret_cast<TestTheme*>(th);
    t->applied.push_back(obj->class_p->name);
    // An object without a parent is a screen. Returning here matters because a screen of the plain
    // class would also match the next rule, and plain, added later under the same selector, would
    // turn 0x555555 into 0x111111.
    if(lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &t->screen, 0);
        return;
    }
    // lv_obj_check_type compares the exact class and ignores ancestors, so an object of a derived
    // class does not match its base's rule.
    if(lv_obj_check_type(obj, &lv_obj_class)) lv_obj_add_style(obj, &t->plain, 0);
    if(lv_obj_check_type(obj, &lv_label_class)) lv_obj_add_style(obj, &t->label, 0);
    if(lv_obj_check_type(obj, &special_class)) {
        lv_obj_add_style(obj, &t->special, 0);
        lv_obj_add_style(obj, &t->focused, LV_STATE_FOCUSED);
    }
}

} // namespace

// Prepares a theme but does not install it, so a test chooses the display and the moment by
// calling lv_display_set_theme itself. The rules use different greys, so the colour read back
// tells which rule applied.
class ThemeTest : public StyleTest {
protected:
    void SetUp() override
    {
        StyleTest::SetUp();
        lv_style_init(&theme_.plain);
        lv_style_init(&theme_.label);
        lv_style_init(&theme_.special);
        lv_style_init(&theme_.focused);
        lv_style_init(&theme_.screen);
        lv_style_set_bg_color(&theme_.plain, lv_color_hex(0x111111));
        lv_style_set_bg_color(&theme_.label, lv_color_hex(0x222222));
        lv_style_set_bg_color(&theme_.special, lv_color_hex(0x333333));
        lv_style_set_bg_color(&theme_.focused, lv_color_hex(0x444444));
        lv_style_set_bg_color(&theme_.screen, lv_color_hex(0x555555));
        theme_.base.apply_cb = apply_cb;
        theme_.base.font_small = &lv_font_mivo_regular_5;
    }
    void TearDown() override
    {
        // Objects that point at the theme's styles have to be gone before those styles are reset.
        StyleTest::TearDown();
        lv_style_reset(&theme_.plain);
        lv_style_reset(&theme_.label);
        lv_style_reset(&theme_.special);
        lv_style_reset(&theme_.focused);
        lv_style_reset(&theme_.screen);
    }
    // The empty braces null the fields that SetUp leaves alone, such as font_large, for which the
    // library then falls back to LV_FONT_DEFAULT.
    TestTheme theme_ = {};
};

TEST_F(ThemeTest, RulesMatchTheExactClass)
{
    lv_display_set_theme(disp_->disp, &theme_.base);
    lv_obj_t* plain = lv_obj_create(lv_screen_active());
    lv_obj_t* label = lv_label_create(plain);
    lv_obj_t* special = create(&special_class, plain);
    lv_obj_t* derived = create(&derived_plain_class, plain);
    EXPECT_EQ(bg(plain), 0x111111u);
    EXPECT_EQ(bg(label), 0x222222u) << "a label is derived from the plain object but gets only label rules";
    EXPECT_EQ(bg(special), 0x333333u);
    EXPECT_EQ(bg(derived), 0xFFFFFFu) << "a derived class gets nothing of its base class's rules";
    lv_obj_add_state(special, LV_STATE_FOCUSED);
    EXPECT_EQ(bg(special), 0x444444u);
}

TEST_F(ThemeTest, ThemeInheritableClassesGetTheirBaseRulesFirst)
{
    lv_display_set_theme(disp_->disp, &theme_.base);
    // Installing the theme already calls it for the empty active screen, so those entries are
    // dropped to leave only the calls made for o.
    theme_.applied.clear();
    lv_obj_t* o = create(&inheriting_class, lv_screen_active());
    // The library calls the theme once for each class that takes part, base first, with class_p
    // switched to that class during the call. The special rule therefore matches and gives
    // 0x333333, and afterwards the object has its real class back.
    std::vector<std::string> want = {"special", "inheriting"};
    EXPECT_EQ(theme_.applied, want);
    EXPECT_EQ(bg(o), 0x333333u);
    EXPECT_EQ(lv_obj_get_class(o), &inheriting_class);
}

TEST_F(ThemeTest, SettingTheThemeStylesTheEmptyActiveScreenAndLaterObjects)
{
    // Placed on the top layer so that the active screen stays empty, the condition for it to be
    // styled when the theme is set.
    lv_obj_t* before = lv_obj_create(lv_layer_top());
    lv_display_set_theme(disp_->disp, &theme_.base);
    EXPECT_EQ(bg(lv_screen_active()), 0x555555u);
    EXPECT_EQ(bg(before), 0xFFFFFFu) << "objects made before the theme keep their styles";
    EXPECT_EQ(lv_obj_get_style_bg_opa(lv_layer_top(), LV_PART_MAIN), LV_OPA_TRANSP);
    // Theme fonts are looked up through the object's display and not its styles, so even an object
    // older than the theme gets the new one.
    EXPECT_EQ(lv_theme_get_font_small(before), &lv_font_mivo_regular_5);
    EXPECT_EQ(lv_theme_get_font_large(before), LV_FONT_DEFAULT);
}

TEST_F(ThemeTest, EachDisplayHasItsOwnTheme)
{
    TestDisplay* second = make_display(160, 80, LV_COLOR_FORMAT_L8);
    lv_display_set_theme(second->disp, &theme_.base);
    lv_obj_t* on_first = lv_obj_create(lv_display_get_screen_active(disp_->disp));
    lv_obj_t* on_second = lv_obj_create(lv_display_get_screen_active(second->disp));
    EXPECT_EQ(bg(on_first), 0xFFFFFFu);
    EXPECT_EQ(bg(on_second), 0x111111u);
}

TEST_F(ThemeTest, TheThemeIsAppliedBeforeTheConstructors)
{
    /* A constructor can read what the theme decided (the dialog widget relies on this). */
    static lv_color_t seen;
    static const lv_obj_class_t reader = {&special_class,
                                          [](const lv_obj_class_t*, lv_obj_t* obj) {
                                              seen = lv_obj_get_style_bg_color(obj, LV_PART_MAIN);
                                          },
                                          nullptr, nullptr, nullptr, "reader", 0, 0, 0, 0, 0,
                                          LV_OBJ_CLASS_THEME_INHERITABLE_TRUE};
    lv_display_set_theme(disp_->disp, &theme_.base);
    create(&reader, lv_screen_active());
    // White here would mean that the constructor ran before the theme had added the special style.
    EXPECT_EQ(lv_color_to_u32(seen) & 0xFFFFFF, 0x333333u);
}
